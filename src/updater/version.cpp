/*
 * Parses, prints and orders semantic versions. parse_version first takes off the build part after
 * the first '+', then the pre-release part after the first '-' before it, and reads three
 * dot-separated numbers from what is left. Identifiers are kept as the text that was read, so
 * compare can order numeric ones of any length and to_string writes them back as they were. Each
 * failure returns a message that names the part at fault.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace updater {
namespace {

// An empty text is not digits, so an empty number or identifier fails wherever this is asked.
bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A lone "0" is accepted, but "01" is rejected. from_chars reports out of range past 2^64 - 1, so
// "18446744073709551616" fails with the maximum message.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
    if (!is_digits(s))
        return std::unexpected("invalid " + std::string(what) + " version number: \"" + std::string(s) +
                               "\"");
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::unexpected("value of " + std::string(what) + " version number exceeds the maximum");
    return value;
}

enum class Part { pre, build };

// Splits on dots, and an empty segment fails, so "1.0.0-" and "1.0.0-a..b" are both rejected.
// Leading zeros are refused only in numeric pre-release identifiers, which means a build
// identifier such as "007" is allowed.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, Part part) {
    std::string_view name = part == Part::pre ? "pre-release" : "build";
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        auto id = s.substr(0, dot);
        if (id.empty())
            return std::unexpected("empty identifier segment in " + std::string(name) + " part");
        if (!std::ranges::all_of(id, is_identifier_char))
            return std::unexpected("unexpected character in " + std::string(name) + " part");
        if (part == Part::pre && is_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("invalid leading zero in pre-release identifier");
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            return out;
        s.remove_prefix(dot + 1);
    }
}

// Numeric identifiers of any length compare as numbers: first by length without leading zeros,
// then digit by digit, so that no identifier overflows an integer type.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // An identifier of only zeros strips to empty, so "000" and "0" are equal up to the final
    // tie-break.
    auto strip = [](std::string_view s) {
        auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    auto sa = strip(a);
    auto sb = strip(b);
    // A longer stripped identifier is the larger number, so "10" > "9". "0010" and "10" strip
    // equal and then go by their full text, where '0' < '1' puts "0010" first.
    if (auto c = sa.size() <=> sb.size(); c != 0)
        return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0)
        return c;
    return a.compare(b) <=> 0;
}

// A numeric identifier ranks below an alphanumeric one. Alphanumeric ones compare by bytes, so
// "Alpha" < "alpha". When one list is a prefix of the other, the shorter one ranks lower, as
// "alpha" < "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = is_digits(a[i]);
        bool nb = is_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb)
            c = compare_numeric(a[i], b[i]);
        else if (na != nb)
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = a[i].compare(b[i]) <=> 0;
        if (c != 0)
            return c;
    }
    return a.size() <=> b.size();
}

} // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    auto rest = text;
    // The build part is split off first because it may itself contain '-': "1.0.0+build-5" has no
    // pre-release part.
    auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), Part::build);
        if (!build)
            return std::unexpected(build.error());
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(rest.substr(dash + 1), Part::pre);
        if (!pre)
            return std::unexpected(pre.error());
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    std::string_view names[] = {"major", "minor", "patch"};
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos)
            return std::unexpected("unexpected end of input while parsing " + std::string(names[i + 1]) +
                                   " version number");
        auto n = parse_number(rest.substr(0, dot), names[i]);
        if (!n)
            return std::unexpected(n.error());
        *fields[i] = *n;
        if (i < 2)
            rest.remove_prefix(dot + 1);
    }
    return v;
}

// Only lower-case 'v' is removed, any number of times. "vv1.2.3" reads as 1.2.3, "V1.2.3" fails,
// and "v" alone leaves an empty text that fails with the empty-string message.
std::expected<Version, std::string> parse_manifest_version(std::string_view text) {
    auto first = text.find_first_not_of('v');
    return parse_version(first == std::string_view::npos ? std::string_view() : text.substr(first));
}

// Since identifiers are stored as written, "1.2.3-rc.1+b.007" comes back unchanged after
// parse_version.
std::string to_string(const Version& version) {
    std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                      std::to_string(version.patch);
    auto append = [&](char sep, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            out += i == 0 ? sep : '.';
            out += ids[i];
        }
    };
    append('-', version.pre);
    append('+', version.build);
    return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A version without a pre-release part ranks above the same version with one.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0)
        return c;
    // No build part is the lowest; an empty list is a prefix of every other one.
    return compare_identifiers(a.build, b.build);
}

} // namespace updater
