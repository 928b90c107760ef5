/*
 * Holds expected-result tables for Repository in three input forms: one-line source text, deb822
 * field maps and JSON objects. Each row pairs an input with what the parsed entry should report,
 * such as validity, enabled state, type, options, URI, suite, components and name. One-line and
 * deb822 rows also give the exact text the entry should write back. Deb822 rows are built by
 * with(), which starts from BASE and then removes and overrides keys, so each row differs from a
 * plain valid stanza only where it says. JSON rows are stored as text and turned into objects by
 * jsonObject().
 */
#pragma once

// The source entries both test programs read: the entry tests check what
// each reads as and writes, the apt tests hand what is written to apt.
#include "morvek-subscription/repository.h"

#include <cpprest/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace repository_cases {

using MorvekSubscription::Repository;
using Options = Repository::Options;
using Type = Repository::Type;
using Style = Repository::Style;

// Parses a JSON literal and returns it as an object; cpprest raises web::json::json_exception on
// malformed text or on a value that is not an object, so a broken table literal fails its test
// loudly.
inline web::json::object jsonObject(const std::string& text)
{
    return web::json::value::parse(text).as_object();
}

// One row per raw line; for refused lines every expected field is empty or Unknown, and enabled is
// false.
struct OneLineCase {
    std::string line;
    bool valid;
    bool enabled;
    Type type;
    Options options;
    std::string uri;
    std::string suite;
    // A std::set, so components compare without order: "main contrib" is expected as {"contrib",
    // "main"} and is written back sorted as "contrib main".
    std::set<std::string> components;
    std::string name;
    // Expected serialize() output; for valid rows it must also equal toOneLineStyleSource() and
    // read back unchanged.
    std::string written; // toOneLineStyleSource()
};

// Lines starting with "#" or "##" read as disabled and are written with a single "#". Runs of
// blanks in the name collapse ("My   repo" becomes "My repo"). A repeated arch option keeps only
// the last, an unknown option ("bogus") and an empty piece ("i386,,amd64") are dropped, and
// options are written sorted by key. A suite ending in "/" may have no components, and the written
// form then has two blanks before "#". Refused are a non-path suite with no components, and
// components holding "/", capitals or "_".
inline const std::vector<OneLineCase> ONE_LINE_CASES = {
    {"deb [arch=amd64] http://u s main", true, true, Type::Deb, {{"arch", {"amd64"}}}, "http://u", "s",
     {"main"}, "", "deb [ arch=amd64 ] http://u s main"},
    {"# deb http://u s main # My   repo", true, false, Type::Deb, {}, "http://u", "s", {"main"}, "My repo",
     "#deb http://u s main # My repo"},
    {"##deb-src http://u s main contrib", true, false, Type::DebSrc, {}, "http://u", "s",
     {"contrib", "main"}, "", "#deb-src http://u s contrib main"},
    {"\t deb   http://u   s   main  non-free-firmware   #  n\t", true, true, Type::Deb, {}, "http://u", "s",
     {"main", "non-free-firmware"}, "n", "deb http://u s main non-free-firmware # n"},
    // Nothing after the suite but a blank: an entry without components,
    // not one with an empty component.
    {"deb http://u s ", true, true, Type::Deb, {}, "http://u", "s", {}, "", "deb http://u s "},
    {"deb http://u dists/x/ # n", true, true, Type::Deb, {}, "http://u", "dists/x/", {}, "n",
     "deb http://u dists/x/  # n"},
    {"deb [arch=amd64,i386 arch=arm64] http://u s main", true, true, Type::Deb, {{"arch", {"arm64"}}},
     "http://u", "s", {"main"}, "", "deb [ arch=arm64 ] http://u s main"},
    {"deb [ signed-by=/k.gpg trusted=yes bogus arch=i386,,amd64 ] http://u s main", true, true, Type::Deb,
     {{"signed-by", {"/k.gpg"}}, {"trusted", {"yes"}}, {"arch", {"amd64", "i386"}}}, "http://u", "s",
     {"main"}, "", "deb [ arch=amd64,i386 signed-by=/k.gpg trusted=yes ] http://u s main"},
    {"deb http://u s", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s main/debian-installer", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s Main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"deb http://u s ma_in", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"Deb http://u s main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"rpm http://u s main", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"# a plain comment", false, false, Type::Unknown, {}, "", "", {}, "", ""},
    {"", false, false, Type::Unknown, {}, "", "", {}, "", ""},
};

// Expected results for one stanza. There are no URI or suite fields because every valid row keeps
// BASE's values, which the tests check directly.
struct Deb822Case {
    std::string title;
    std::map<std::string, std::string> fields;
    bool valid;
    bool enabled;
    Type type;
    // Options keep the stanza key names (Signed-By, Architectures, Trusted). Each value is split
    // at commas and blanks with empty pieces dropped, so "amd64, i386" gives {"amd64", "i386"}.
    Options options;
    std::set<std::string> components;
    std::string name;
    // Keys are written in sorted order, one "Key: value" per line. Multi-valued options are joined
    // with blanks, X-Repolib-Name is left out, and Enabled appears only as "Enabled: no".
    std::string deb822;  // toDeb822StyleSource()
    std::string oneLine; // toOneLineStyleSource()
};

// Smallest accepted stanza; dropping any of Types, URIs or Components makes the entry refused (see
// the last three DEB822_CASES rows).
inline const std::map<std::string, std::string> BASE = {
    {"Types", "deb"}, {"URIs", "http://u"}, {"Suites", "s"}, {"Components", "main"}};

// Returns a copy of BASE with the keys in without removed and those in extra set. For example,
// with({}, {"Components"}) leaves only Types, URIs and Suites.
inline std::map<std::string, std::string> with(std::map<std::string, std::string> extra,
                                        const std::vector<std::string>& without = {})
{
    auto fields = BASE;
    // Removal runs before insertion, so a key named in both lists ends with the value from extra.
    for (const auto& key : without)
        fields.erase(key);
    for (auto& [key, value] : extra)
        fields[key] = value;
    return fields;
}

// Only the exact value "yes" keeps an entry enabled; "Yes", "true" and "no" all disable it, and it
// is then written as "Enabled: no" and as "#deb". An unknown type stays valid but writes an empty
// Types value and a one-line form starting with a blank. In the one-line form Architectures
// becomes arch and Signed-By becomes signed-by with commas, while Trusted keeps its stanza name.
// Keys outside the known options, such as Languages, are dropped.
inline const std::vector<Deb822Case> DEB822_CASES = {
    {"plain", BASE, true, true, Type::Deb, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"Enabled no", with({{"Enabled", "no"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled Yes", with({{"Enabled", "Yes"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled true", with({{"Enabled", "true"}}), true, false, Type::Deb, {}, {"main"}, "",
     "Components: main\nEnabled: no\nSuites: s\nTypes: deb\nURIs: http://u", "#deb http://u s main"},
    {"Enabled yes", with({{"Enabled", "yes"}}), true, true, Type::Deb, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"named deb-src", with({{"Types", "deb-src"}, {"X-Repolib-Name", "Src repo"}}), true, true, Type::DebSrc,
     {}, {"main"}, "Src repo", "Components: main\nSuites: s\nTypes: deb-src\nURIs: http://u",
     "deb-src http://u s main # Src repo"},
    {"unknown type stays valid", with({{"Types", "rpm"}}), true, true, Type::Unknown, {}, {"main"}, "",
     "Components: main\nSuites: s\nTypes: \nURIs: http://u", " http://u s main"},
    {"signed-by at a comma", with({{"Signed-By", "/k1.gpg,/k2.gpg"}}), true, true, Type::Deb,
     {{"Signed-By", {"/k1.gpg", "/k2.gpg"}}}, {"main"}, "",
     "Components: main\nSigned-By: /k1.gpg /k2.gpg\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb [ signed-by=/k1.gpg,/k2.gpg ] http://u s main"},
    // Apt's list syntax: blanks separate values as well as commas.
    {"architectures at blanks", with({{"Architectures", "amd64 i386"}, {"Trusted", "yes"}}), true, true,
     Type::Deb, {{"Architectures", {"amd64", "i386"}}, {"Trusted", {"yes"}}}, {"main"}, "",
     "Architectures: amd64 i386\nComponents: main\nSuites: s\nTrusted: yes\nTypes: deb\nURIs: http://u",
     "deb [ Trusted=yes arch=amd64,i386 ] http://u s main"},
    {"architectures at comma and blank", with({{"Architectures", "amd64, i386"}}), true, true, Type::Deb,
     {{"Architectures", {"amd64", "i386"}}}, {"main"}, "",
     "Architectures: amd64 i386\nComponents: main\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb [ arch=amd64,i386 ] http://u s main"},
    {"components without empty pieces", with({{"Components", "main  contrib "}}), true, true, Type::Deb, {},
     {"contrib", "main"}, "", "Components: contrib main\nSuites: s\nTypes: deb\nURIs: http://u",
     "deb http://u s contrib main"},
    {"other keys ignored", with({{"Languages", "de"}, {"X-Other", "1"}}), true, true, Type::Deb, {}, {"main"},
     "", "Components: main\nSuites: s\nTypes: deb\nURIs: http://u", "deb http://u s main"},
    {"no Components", with({}, {"Components"}), false, false, Type::Unknown, {}, {}, "", "", ""},
    {"no Types", with({}, {"Types"}), false, false, Type::Unknown, {}, {}, "", "", ""},
    {"no URIs", with({}, {"URIs"}), false, false, Type::Unknown, {}, {}, "", "", ""},
};

// No written text here: JSON rows check only what is read.
struct JsonCase {
    std::string title;
    std::string json;
    bool valid;
    Type type;
    std::string uri;
    std::string suite;
    Options options;
    std::set<std::string> components;
    std::string name;
    bool enabled;
};

// Each member may be an array or a single string, and only the first URI, suite and type count. A
// missing Types reads as Deb. Members of other JSON kinds (a boolean Enabled, a numeric name,
// null, an object) are skipped, while Enabled given as the string "no" disables the entry. A line
// break inside a value becomes a blank, so "main\ncontrib" gives two components and the name stays
// on one line. An empty Components array is refused.
inline const std::vector<JsonCase> JSON_CASES = {
    {"arrays and strings",
     R"({"Types": ["deb"], "URIs": ["https://r/a"], "Suites": ["bookworm"], "Components": ["main", "contrib"],
         "X-Repolib-Name": "Repo A", "Architectures": ["amd64", "i386"], "Signed-By": "/k.gpg"})",
     true, Type::Deb, "https://r/a", "bookworm", {{"Architectures", {"amd64", "i386"}}, {"Signed-By", {"/k.gpg"}}},
     {"contrib", "main"}, "Repo A", true},
    {"architectures as one blank-separated string",
     R"({"URIs": "https://r/a", "Suites": "s", "Components": "main", "Architectures": "amd64 i386"})", true,
     Type::Deb, "https://r/a", "s", {{"Architectures", {"amd64", "i386"}}}, {"main"}, "", true},
    {"only the first URI and suite count",
     R"({"Types": ["deb-src", "deb"], "URIs": ["https://one", "https://two"], "Suites": ["s1", "s2"],
         "Components": ["main"], "Enabled": "no"})",
     true, Type::DebSrc, "https://one", "s1", {}, {"main"}, "", false},
    {"members of other kinds are ignored",
     R"({"URIs": ["https://r"], "Suites": ["s"], "Components": ["main"], "Enabled": true, "X-Repolib-Name": 5,
         "Signed-By": null, "Extra": {"a": 1}})",
     true, Type::Deb, "https://r", "s", {}, {"main"}, "", true},
    {"line breaks in values become blanks",
     "{\"URIs\": \"https://r\", \"Suites\": \"s\", \"Components\": [\"main\\ncontrib\"],"
     " \"X-Repolib-Name\": \"a\\ndeb-src http://evil s main\"}",
     true, Type::Deb, "https://r", "s", {}, {"contrib", "main"}, "a deb-src http://evil s main", true},
    {"unknown type", R"({"Types": "rpm", "URIs": "https://r", "Suites": "s", "Components": "main"})", true,
     Type::Unknown, "https://r", "s", {}, {"main"}, "", true},
    {"no URIs", R"({"Suites": ["s"], "Components": ["main"]})", false, Type::Unknown, "", "", {}, {}, "", false},
    {"empty Components", R"({"URIs": ["https://r"], "Suites": ["s"], "Components": []})", false, Type::Unknown,
     "", "", {}, {}, "", false},
    {"empty object", "{}", false, Type::Unknown, "", "", {}, {}, "", false},
};

} // namespace repository_cases
