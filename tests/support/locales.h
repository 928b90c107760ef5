#pragma once

#include <string>
#include <vector>

namespace ms::test {

// A directory for LOCPATH that holds the compiled locales named (for
// example {"de_DE.UTF-8", "ru_RU.UTF-8"}); empty, with localedef's words
// in *error, when they cannot be compiled here. Under CTest a fixture
// compiles them once per run (MS_TEST_LOCALE_DIR); otherwise they are
// compiled below $TMPDIR on first use.
std::string compiledLocales(const std::vector<std::string>& names, std::string* error = nullptr);

} // namespace ms::test
