#include "updater/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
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

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

struct TransferState {
    CURL* easy = nullptr;
    BodySink* sink = nullptr;
    bool started = false;
    bool skipped = false; // the answer was not a success; its body is not wanted
    std::string sink_error;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* state = static_cast<TransferState*>(user);
    std::size_t n = size * count;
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

} // namespace

std::expected<long, HttpError> http_get(const Settings& settings, const std::string& url,
                                        std::string_view accept, BodySink& sink) {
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
    TransferState state{easy.get(), &sink, false, false, {}};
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
    if (settings.ca_file)
        set(CURLOPT_CAINFO, settings.ca_file->c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, &state);
    if (settings.transfer_limit.count() > 0)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.transfer_limit.count()));
    if (setup != CURLE_OK)
        return std::unexpected(HttpError{HttpError::Kind::setup, curl_error_text(setup, error_buffer)});

    CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && state.skipped))
        return status;
    if (!state.sink_error.empty())
        return std::unexpected(HttpError{HttpError::Kind::body, state.sink_error});
    // A failure after a success status arrived is a body that could not be read; anything else (the
    // connection, TLS, a redirect that could not be followed) means no answer.
    return std::unexpected(HttpError{is_success(status) ? HttpError::Kind::body : HttpError::Kind::no_answer,
                                     curl_error_text(result, error_buffer)});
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
