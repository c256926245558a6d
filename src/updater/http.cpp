#include "updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace updater {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            std::abort();
    });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

struct TransferState {
    CURL* easy = nullptr;
    BodySink* sink = nullptr;
    std::uint64_t body_limit = 0;
    bool started = false;
    bool skipped = false; // the answer was not a success; its body is not wanted
    std::string sink_error;
    std::optional<std::string> too_large; // why the body was refused for its size
    std::uint64_t received = 0;           // bytes of headers and body so far
    std::uint64_t body_received = 0;
    std::optional<std::uint64_t> announced; // the Content-Length of the answer whose headers arrive
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool names_header(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    }
    return true;
}

// A Content-Length value: decimal digits alone. Anything else is left to curl, which refuses it.
std::optional<std::uint64_t> read_length(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Called with each header line of each answer, redirects and interim answers included. The length a
// success answer announces is judged once its headers are complete, before any of its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* state = static_cast<TransferState*>(user);
    const std::size_t n = size * count;
    state->received += n;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        state->announced.reset();
    } else if (names_header(line, "content-length")) {
        if (auto length = read_length(trimmed(line.substr(15))))
            state->announced = std::max(*length, state->announced.value_or(0));
    } else if (trimmed(line).empty()) {
        long status = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        if (is_success(status) && state->announced && *state->announced > state->body_limit) {
            state->too_large = "the server announced " + std::to_string(*state->announced) +
                               " bytes, more than the limit of " + size_text(state->body_limit);
            return 0;
        }
    }
    return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* state = static_cast<TransferState*>(user);
    std::size_t n = size * count;
    state->received += n;
    try {
        if (!state->started) {
            long status = 0;
            curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
            if (!is_success(status)) {
                state->skipped = true;
                return 0;
            }
            curl_off_t length = -1;
            curl_easy_getinfo(state->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            state->started = true;
            auto ok = state->sink->begin(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
            if (!ok) {
                state->sink_error = ok.error();
                return 0;
            }
        }
        if (n > state->body_limit - state->body_received) {
            state->too_large =
                "more than " + size_text(state->body_limit) + " arrived; the transfer was given up";
            return 0;
        }
        state->body_received += n;
        auto ok = state->sink->write({reinterpret_cast<const std::uint8_t*>(data), n});
        if (!ok) {
            state->sink_error = ok.error();
            return 0;
        }
        return n;
    } catch (const std::exception& e) {
        state->sink_error = e.what();
    } catch (...) {
        state->sink_error = "unexpected failure while receiving the body";
    }
    return 0;
}

std::string curl_error_text(CURLcode code, const char* buffer) {
    std::string text = curl_easy_strerror(code);
    if (buffer[0] != '\0')
        text += std::string(": ") + buffer;
    return text;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// The CA bundle to trust in place of the system's store: the settings' own, else the file that
// CURL_CA_BUNDLE names, as for the curl tool, so that a staging server can be trusted without
// changing the system.
std::optional<std::string> ca_bundle(const Settings& settings) {
    if (settings.ca_file)
        return settings.ca_file;
    if (const char* named = std::getenv("CURL_CA_BUNDLE"); named && named[0] != '\0')
        return std::string(named);
    return std::nullopt;
}

struct Outcome {
    CURLcode result = CURLE_OK;
    bool stalled = false;
    std::string failure; // the multi interface itself failed
};

// Runs the transfer to its end, or until nothing has arrived for `stall_limit`. There is no bound on
// a transfer that keeps moving, however long it takes.
Outcome perform(CURL* easy, const TransferState& state, std::chrono::milliseconds stall_limit) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return {CURLE_OUT_OF_MEMORY, false, "could not set up the network client"};
    if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK)
        return {CURLE_FAILED_INIT, false, curl_multi_strerror(mc)};
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy};

    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    std::uint64_t seen = state.received;
    Outcome outcome;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
            return {CURLE_FAILED_INIT, false, curl_multi_strerror(mc)};
        if (running == 0)
            break;
        const auto now = Clock::now();
        if (state.received != seen) {
            seen = state.received;
            last_progress = now;
        }
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_progress);
        if (stall_limit.count() > 0 && quiet >= stall_limit) {
            outcome.stalled = true;
            return outcome;
        }
        // The wait ends at the latest when the stall bound would be reached; curl shortens it further
        // when one of its own timers is due sooner.
        long long wait = stall_limit.count() > 0 ? (stall_limit - quiet).count() : 1000;
        wait = std::clamp<long long>(wait, 1, INT_MAX);
        if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
            mc != CURLM_OK)
            return {CURLE_FAILED_INIT, false, curl_multi_strerror(mc)};
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            outcome.result = message->data.result;
    }
    return outcome;
}

} // namespace

std::expected<long, HttpError> http_get(const Settings& settings, const std::string& url,
                                        std::string_view accept, BodySink& sink, std::uint64_t body_limit) {
    init_curl_once();
    if (url.find('\0') != std::string::npos)
        return std::unexpected(HttpError{HttpError::Kind::setup, "the address holds a NUL character"});
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(HttpError{HttpError::Kind::setup, "could not set up the network client"});
    std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, accept_header.c_str()));
    if (!headers)
        return std::unexpected(HttpError{HttpError::Kind::setup, "could not set up the network client"});

    char error_buffer[CURL_ERROR_SIZE] = {};
    TransferState state;
    state.easy = easy.get();
    state.sink = &sink;
    state.body_limit = body_limit;
    std::string agent(user_agent);
    CURL* c = easy.get();
    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (setup == CURLE_OK)
            setup = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_USERAGENT, agent.c_str());
    // Updates travel over TLS only, also after a redirect.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    const auto ca_file = ca_bundle(settings);
    if (ca_file)
        set(CURLOPT_CAINFO, ca_file->c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, &state);
    if (setup != CURLE_OK)
        return std::unexpected(HttpError{HttpError::Kind::setup, curl_error_text(setup, error_buffer)});

    const Outcome outcome = perform(c, state, settings.stall_limit);
    if (!outcome.failure.empty())
        return std::unexpected(HttpError{HttpError::Kind::setup, outcome.failure});
    const CURLcode result = outcome.result;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (outcome.stalled) {
        // A stall after a success status arrived leaves a body that could not be read; before it,
        // there was no answer.
        return std::unexpected(HttpError{
            state.started || is_success(status) ? HttpError::Kind::body : HttpError::Kind::no_answer,
            "the server sent nothing for " + duration_text(settings.stall_limit) +
                "; the transfer was given up"});
    }
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && state.skipped))
        return status;
    if (state.too_large)
        return std::unexpected(HttpError{HttpError::Kind::too_large, *state.too_large});
    if (!state.sink_error.empty())
        return std::unexpected(HttpError{HttpError::Kind::body, state.sink_error});
    // A failure after a success status arrived is a body that could not be read; anything else (the
    // connection, TLS, a redirect that could not be followed) means no answer.
    return std::unexpected(HttpError{is_success(status) ? HttpError::Kind::body : HttpError::Kind::no_answer,
                                     curl_error_text(result, error_buffer)});
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, std::string_view> units[] = {
        {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {std::uint64_t{1} << 10, "KiB"}};
    for (auto [unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + " " + std::string(name);
    }
    return std::to_string(bytes) + " bytes";
}

std::expected<void, std::string> check_absolute_url(std::string_view text) {
    init_curl_once();
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("the address holds a NUL character"));
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return std::unexpected(std::string("out of memory"));
    std::string copy(text);
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return {};
}

} // namespace updater
