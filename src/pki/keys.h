#pragma once

#include <string_view>

// Object identifiers of the product extensions in numeric dotted form.
namespace pki::keys::product {

inline constexpr std::string_view id = "1.3.6.1.4.1.60431.1.2.1";
inline constexpr std::string_view name = "1.3.6.1.4.1.60431.1.2.2";
inline constexpr std::string_view version = "1.3.6.1.4.1.60431.1.2.3";
inline constexpr std::string_view arch = "1.3.6.1.4.1.60431.1.2.4";
inline constexpr std::string_view grade = "1.3.6.1.4.1.60431.1.2.5";
inline constexpr std::string_view execution = "1.3.6.1.4.1.60431.1.2.6";
inline constexpr std::string_view edition = "1.3.6.1.4.1.60431.1.2.7";

} // namespace pki::keys::product
