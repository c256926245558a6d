// Signatures made by the minisign tool itself, checked by the update client's verifier.
#include "support.hpp"
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

namespace {

using namespace updater_test;
using Kind = MinisignKey::Kind;

// Error for a well-formed signature whose bytes or trusted comment do not match.
const std::string failed = "The signature verification failed";
// Error for signature or key data whose structure is malformed.
const std::string invalid = "Invalid encoding in minisign data";

// Builds the exact mismatch message. signed_text is the field as signed, for example "v0.2.0", not
// a normalised version.
std::string tamper_message(const std::string& signed_text, const std::string& announced) {
    return "The update was signed for version " + signed_text +
           " but the update endpoint announced version " + announced +
           ". The endpoint response may have been tampered with to force installing a different release.";
}

// Decodes padded standard base64. Bad test data throws instead of returning a partial result. A
// buffer of text.size() bytes is always enough, since decoding never yields more bytes than input
// characters.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("bad base64 in test data");
    out.resize(len);
    return out;
}

// Splits on '\n' and drops whatever follows the last line feed, so text without a final newline
// loses its last line. The tests assert the expected line count after splitting.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// Appends end after every line including the last, so join(lines_of(t)) rebuilds t when t ended
// with a newline.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string out;
    for (const auto& l : lines)
        out += l + end;
    return out;
}

// Fixture that makes a fresh key and temporary folder before each test. It writes 100000 random
// bytes as app.tar.gz and keeps the same bytes in memory for verify to check.
class Minisign : public ::testing::Test {
  protected:
    // Set up per test rather than per suite, so that a tool that fails fails the test instead of skipping it.
    void SetUp() override { ASSERT_NO_THROW(set_up()); }
    void TearDown() override {
        delete s_key;
        delete s_dir;
        delete s_package;
        s_key = nullptr;
        s_dir = nullptr;
        s_package = nullptr;
    }
    static void set_up() {
        s_key = new MinisignKey();
        s_dir = new TempFolder();
        std::string bytes(100'000, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        write_file(package_path(), bytes);
        s_package = new std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    static fs::path package_path() { return s_dir->path() / "app.tar.gz"; }

    // Verifies with the fixture's public key. The bytes default to the unmodified package, and
    // tests pass an edited copy to check a failure.
    static std::expected<void, std::string> verify(const std::string& sig, const std::string& version,
                                                   const std::vector<std::uint8_t>& bytes = *s_package) {
        return updater::verify_package(bytes, sig, s_key->pubkey_text(), version);
    }

    static inline MinisignKey* s_key = nullptr;
    static inline TempFolder* s_dir = nullptr;
    static inline std::vector<std::uint8_t>* s_package = nullptr;
};

// The trusted comment most tests sign; its version field is 0.2.0.
const std::string three_fields = "timestamp:1714560000\tfile:app.tar.gz\tversion:0.2.0";

// For both signature kinds, the decoded algorithm byte at index 1 is 'D' for prehashed and 'd' for
// legacy. The trusted comment must come back unchanged, and only the signed version is accepted. A
// single flipped package byte gives the plain verification failure.
TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesForTheSignedVersionOnly) {
    for (Kind kind : {Kind::prehashed, Kind::legacy}) {
        auto sig = s_key->sign(package_path(), three_fields, kind);
        auto decoded = updater::decode_signature(sig);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->algorithm[1], kind == Kind::prehashed ? 'D' : 'd');
        EXPECT_EQ(decoded->trusted_comment, three_fields);

        auto ok = verify(sig, "0.2.0");
        EXPECT_TRUE(ok) << ok.error();
        auto refused = verify(sig, "0.2.1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), tamper_message("0.2.0", "0.2.1"));

        auto flipped = *s_package;
        flipped[flipped.size() / 2] ^= 0x01;
        auto bad = verify(sig, "0.2.0", flipped);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), failed);
    }
}

// The version field is compared as text after parsing. "v0.2.0", "0.2.0+7" and a trailing space
// are refused against 0.2.0, while a non-semver name such as "nightly" is accepted when equal.
// Only the first field that starts exactly with "version:" counts. "versions:" and " version:" do
// not, so such a comment accepts any announced version.
TEST_F(Minisign, JudgesTheSignedVersionField) {
    struct Case {
        std::string comment;
        std::string announced;
        bool accepted;
    };
    const Case cases[] = {
        // The field's text must read as the same version in every part, or else be the same text.
        {"version:v0.2.0", "0.2.0", false},
        {"version:0.2.0+7", "0.2.0", false},
        {"version:0.2.0-rc.1", "0.2.0-rc.1", true},
        {"version:0.2.0 ", "0.2.0", false},
        {"version:nightly", "nightly", true},
        // Only the first field that begins "version:" counts.
        {"version:0.2.0\tversion:0.3.0", "0.2.0", true},
        {"file:app.tar.gz\tversion:0.2.0\tversion:0.2.0-x", "0.2.0", true},
        // Without such a field any announced version is accepted.
        {"timestamp:1\tfile:app.tar.gz", "9.9.9", true},
        {"versions:0.1.0\t version:0.1.0", "0.2.0", true},
    };
    for (const auto& c : cases) {
        auto sig = s_key->sign(package_path(), c.comment);
        auto result = verify(sig, c.announced);
        EXPECT_EQ(bool(result), c.accepted) << c.comment << " for " << c.announced;
        if (!c.accepted && !result) {
            EXPECT_TRUE(result.error().starts_with("The update was signed for version ")) << result.error();
        }
    }
    auto sig = s_key->sign(package_path(), "version:v0.2.0");
    // The message quotes the signed field exactly as written, including its "v".
    EXPECT_EQ(verify(sig, "0.2.0").error(), tamper_message("v0.2.0", "0.2.0"));
}

TEST_F(Minisign, RefusesOtherKeysAndEditedSignatures) {
    MinisignKey other;
    auto foreign = other.sign(package_path(), three_fields);
    // A key-id mismatch is reported before any signature math runs.
    EXPECT_EQ(verify(foreign, "0.2.0").error(),
              "The signature was created with a different key than the one provided");

    auto sig = s_key->sign(package_path(), three_fields);
    // The decoded signature file has four lines: the untrusted comment, the signature line, the
    // trusted comment and the global signature. The signature line decodes to the algorithm at
    // index 1 and the key id at bytes 2 to 9.
    auto lines = lines_of(unbase64(sig));
    ASSERT_EQ(lines.size(), 4u);

    // An edited trusted comment breaks the global signature, even when it only changes the version.
    auto edited = lines;
    edited[2] = "trusted comment: timestamp:1714560000\tfile:app.tar.gz\tversion:0.2.1";
    // The changed comment is announced as 0.2.1 so that only the global signature can fail, not
    // the version check.
    EXPECT_EQ(verify(base64(join(edited)), "0.2.1").error(), failed);

    // A signature from another key pair under this key's id.
    auto forged = lines;
    auto other_line = lines_of(unbase64(foreign))[1];
    auto raw = unbase64(other_line);
    auto own = unbase64(lines[1]);
    // Copies the 8-byte key id from the fixture key's signature into the foreign one. The key-id
    // check then passes, and the signature itself must fail.
    raw.replace(2, 8, own.substr(2, 8));
    forged[1] = base64(raw);
    EXPECT_EQ(verify(base64(join(forged)), "0.2.0").error(), failed);

    // An unknown algorithm.
    auto unknown = lines;
    raw = own;
    // Only the algorithm byte changes, to 'X', and it is reported as unsupported, not as
    // malformed.
    raw[1] = 'X';
    unknown[1] = base64(raw);
    EXPECT_EQ(verify(base64(join(unknown)), "0.2.0").error(),
              "This signature algorithm is not supported by this implementation");

    // CR LF line ends and a last line without a line feed are read as well.
    EXPECT_TRUE(verify(base64(join(lines, "\r\n")), "0.2.0"));
    auto no_last_newline = join(lines);
    no_last_newline.pop_back();
    EXPECT_TRUE(verify(base64(no_last_newline), "0.2.0"));
}

TEST_F(Minisign, RefusesMalformedSignaturesAndKeys) {
    auto sig = s_key->sign(package_path(), three_fields);
    auto lines = lines_of(unbase64(sig));
    // Replaces one line of the signature file and re-encodes the whole file.
    auto with = [&](std::size_t index, std::string line) {
        auto copy = lines;
        copy[index] = std::move(line);
        return base64(join(copy));
    };
    auto raw2 = unbase64(lines[1]);
    auto raw4 = unbase64(lines[3]);
    // Every case must give the encoding error. The cases are wrong line counts, a signature line
    // that is not exactly 74 bytes, a 63-byte global signature, a prefix that is not exactly
    // "trusted comment: ", and base64 with a trailing space, a bad character or missing padding.
    const std::pair<std::string, std::string> shape_errors[] = {
        {base64(join({lines[0], lines[1], lines[2]})), "three lines"},
        {base64(lines[0] + "\n" + lines[1] + "\n"), "two lines"},
        {base64(""), "nothing"},
        {with(1, base64(raw2.substr(0, 73))), "73-byte signature"},
        {with(1, base64(raw2 + "x")), "75-byte signature"},
        {with(3, base64(raw4.substr(0, 63))), "63-byte global signature"},
        {with(2, "trusted comment:" + three_fields), "no space after the prefix"},
        {with(2, "untrusted comment: " + three_fields), "another prefix"},
        {with(1, lines[1] + " "), "a space after the base64"},
        {with(1, "!" + lines[1].substr(1)), "not base64"},
        {with(3, lines[3].substr(0, lines[3].size() - 1)), "base64 without its padding"},
    };
    for (const auto& [text, what] : shape_errors) {
        auto result = verify(text, "0.2.0");
        ASSERT_FALSE(result) << what;
        EXPECT_EQ(result.error(), invalid) << what;
    }
    // The outer layer has errors of its own.
    for (const std::string& text : {std::string("not base64!"), sig.substr(0, sig.size() - 1), sig + "\n",
                                    base64("\xff\xfe" + join(lines))}) {
        auto result = verify(text, "0.2.0");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error(), invalid);
        EXPECT_NE(result.error(), failed);
    }

    // The public key decodes to two lines. A missing key line, a 41-byte key and a key with
    // algorithm 'D' must each give the encoding error, and text that is not base64 must fail in
    // any way.
    auto key_lines = lines_of(unbase64(s_key->pubkey_text()));
    ASSERT_EQ(key_lines.size(), 2u);
    auto key_raw = unbase64(key_lines[1]);
    auto wrong_alg = key_raw;
    // 'D' is the byte a prehashed signature carries, but in a key it is refused.
    wrong_alg[1] = 'D';
    for (const std::string& key :
         {base64(key_lines[0] + "\n"), base64(key_lines[0] + "\n" + base64(key_raw.substr(0, 41)) + "\n"),
          base64(key_lines[0] + "\n" + base64(wrong_alg) + "\n")}) {
        auto result = updater::verify_package(*s_package, sig, key, "0.2.0");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), invalid);
    }
    EXPECT_FALSE(updater::verify_package(*s_package, sig, "%%%", "0.2.0"));
}

} // namespace
