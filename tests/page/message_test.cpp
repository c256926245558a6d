/*
 * Tests page::json_string, which writes text as a quoted JSON string and replaces ill-formed
 * UTF-8. It also tests page::script, which turns each kind of page::Message into the exact
 * JavaScript sent to a page. Failure texts and folders go through json_string, and drag states
 * become true or false. Links and update states are also stored on window before their event is
 * sent, and the other kinds send a plain event or reload the page.
 */
#include "page/message.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// U+FFFD in UTF-8, the mark that stands for ill-formed input.
const std::string fffd = "\xEF\xBF\xBD";

TEST(JsonString, EscapesWhatJsonRequiresAndRepairsIllFormedUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    // Only the quote, the backslash and characters below 0x20 are escaped, with the short forms
    // where JSON has them and a six-character escape otherwise.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "no")", R"("say \"no\"")"},
        {R"(C:\temp\new)", R"("C:\\temp\\new")"},
        {"/a/b", R"("/a/b")"}, // the solidus needs no escape
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""}, // not a control character in JSON
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // The line and paragraph separators are written as themselves, like every other character.
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "\"a\xE2\x80\xA8"
         "b\xE2\x80\xA9\""},
        {"');alert(1);('</script>", R"("');alert(1);('</script>")"},
        // Each maximal ill-formed sequence becomes one U+FFFD; what follows is kept.
        {"caf\xE9", "\"caf" + fffd + "\""},
        {"/bad\xFF\xC3", "\"/bad" + fffd + fffd + "\""},
        {"\xE2\x82\"", "\"" + fffd + "\\\"\""},
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},                       // overlong form
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},            // surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""}, // above U+10FFFF
    };
    // The input is printed on failure, since a mismatch in escapes is hard to spot in the output
    // alone.
    for (const auto& c : cases)
        EXPECT_EQ(page::json_string(c.text), c.json) << c.text;
}

TEST(PageScript, EachMessageIsItsExactScript) {
    struct Case {
        page::Message message;
        std::string script;
    };
    // The expected script puts this route between quotes exactly as it is, so it holds nothing
    // that json_string would escape.
    const std::string route = "open/demo-repo#file=src/app.c&line=42";
    // An update state is inserted as JSON text rather than as a quoted string.
    const std::string ready = R"({"state":"ready","version":"0.2.0"})";
    const Case cases[] = {
        {page::Failure{"The helper did not start. See helper.log in the app's data folder."},
         "document.body.classList.add('failed'); document.getElementById('said').textContent = "
         "\"The helper did not start. See helper.log in the app's data folder.\""},
        {page::Failure{"say \"no\"\nnow"},
         R"(document.body.classList.add('failed'); document.getElementById('said').textContent = "say \"no\"\nnow")"},
        {page::Folder{"/home/ana/My Repo"},
         R"(window.dispatchEvent(new CustomEvent('mirok-folder', { detail: "/home/ana/My Repo" })))"},
        {page::Folder{"/a\"b\\c\nd\x01/caf\xE9"},
         R"(window.dispatchEvent(new CustomEvent('mirok-folder', { detail: "/a\"b\\c\nd\u0001/caf)" + fffd +
             R"(" })))"},
        {page::Drag{page::DragOver::folder},
         "window.dispatchEvent(new CustomEvent('mirok-drag', { detail: true }))"},
        {page::Drag{page::DragOver::nothing},
         "window.dispatchEvent(new CustomEvent('mirok-drag', { detail: false }))"},
        {page::Link{route}, "window.mirokLink = \"" + route +
                                "\"; window.dispatchEvent(new CustomEvent('mirok-link', { detail: \"" +
                                route + "\" }))"},
        // The update-state text is JSON already and goes in twice, unchanged.
        {page::UpdateState{ready},
         "window.mirokUpdate = " + ready +
             "; window.dispatchEvent(new CustomEvent('mirok-update', { detail: " + ready + " }))"},
        {page::ToggleSidebar{}, "window.dispatchEvent(new Event('mirok-sidebar'))"},
        {page::OrganisationServer{}, "window.dispatchEvent(new Event('mirok-server'))"},
        {page::Reload{}, "location.reload()"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page::script(c.message), c.script);
}

} // namespace
