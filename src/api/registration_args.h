#pragma once

#include <string>
#include <utility>

namespace MorvekSubscription {

// The exported registration takes the server URL before the organization
// while the facade takes the organization first. Every text argument gets a
// type of its own, so a call that passes them in the wrong order does not
// compile, and a caller has to name each argument where it builds them.
template <typename Tag>
class NamedText {
public:
    explicit NamedText(std::string text) : m_text(std::move(text)) {}

    const std::string& str() const { return m_text; }

private:
    std::string m_text;
};

using UserName = NamedText<struct UserNameTag>;
using Password = NamedText<struct PasswordTag>;
using Organization = NamedText<struct OrganizationTag>;
using ServerUrl = NamedText<struct ServerUrlTag>;

} // namespace MorvekSubscription
