#pragma once

#include <functional>

namespace utils {

// Runs its action once when the scope ends, whatever the path out of it.
class AtReturn {
public:
    explicit AtReturn(const std::function<void()>& action = {});
    ~AtReturn();

    AtReturn(const AtReturn&) = delete;
    AtReturn& operator=(const AtReturn&) = delete;

    void set(const std::function<void()>& action);

private:
    std::function<void()> m_action;
};

} // namespace utils
