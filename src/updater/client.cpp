/*
 * Implements the update client: Client::make checks the settings, check asks the endpoints in turn
 * for the release manifest, and download fetches and verifies the package of the Update that check
 * returns. Both requests go through http_get with a BodySink. StringSink collects the manifest as
 * text, and PackageSink collects the package bytes and reports progress per chunk. Each Update
 * carries a copy of the settings, so download and verify work without the Client.
 */
#include "updater/client.hpp"

#include "updater/endpoint.hpp"
#include "updater/http.hpp"
#include "updater/json_reader.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/status.hpp"
#include "updater/version.hpp"

#include <cctype>

namespace updater {
namespace {

class StringSink final : public BodySink {
  public:
    // The announced length is ignored; the limit passed to http_get bounds the manifest.
    std::expected<void, std::string> begin(std::optional<std::uint64_t>) override { return {}; }
    std::expected<void, std::string> write(std::span<const std::uint8_t> chunk) override {
        m_body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
    }
    std::string& body() { return m_body; }

  private:
    std::string m_body;
};

// Keeps the package in one buffer, sized up front from Content-Length so that it is never moved while
// it grows. The transfer refuses a length above the package limit before this is asked to reserve it.
class PackageSink final : public BodySink {
  public:
    // Only a reference to the callback is kept, so the callback must outlive the sink, as
    // download's own parameter does.
    PackageSink(const ChunkCallback& on_chunk) : m_on_chunk(on_chunk) {}

    std::expected<void, std::string> begin(std::optional<std::uint64_t> length) override {
        m_total = length;
        if (length) {
            try {
                // reserve can throw length_error or bad_alloc for a huge length; the sink then
                // grows as chunks arrive.
                m_bytes.reserve(*length);
            } catch (const std::exception&) {
                // An announced length that cannot be reserved is left to fail, if it must, while the body
                // actually arrives.
            }
        }
        return {};
    }
    std::expected<void, std::string> write(std::span<const std::uint8_t> chunk) override {
        m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
        if (m_on_chunk)
            m_on_chunk(chunk.size(), m_total);
        return {};
    }
    Package& bytes() { return m_bytes; }

  private:
    const ChunkCallback& m_on_chunk;
    std::optional<std::uint64_t> m_total;
    Package m_bytes;
};

// Any 2xx status counts as success.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

bool has_https_scheme(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    }
    return true;
}

} // namespace

std::expected<Client, std::string> Client::make(Settings settings) {
    if (settings.endpoints.empty())
        return std::unexpected(std::string("no update endpoint is configured"));
    for (const auto& endpoint : settings.endpoints) {
        if (!has_https_scheme(endpoint))
            return std::unexpected("the update endpoint " + endpoint + " does not use https");
    }
    // Only checks that the version reads; check parses it again.
    if (auto current = parse_version(settings.current_version); !current)
        return std::unexpected("the running version " + settings.current_version +
                               " is not a semantic version: " + current.error());
    return Client(std::move(settings));
}

std::expected<std::optional<Update>, std::string> Client::check() const {
    std::optional<std::string> remembered;
    std::optional<Manifest> found;
    for (const auto& endpoint : m_settings.endpoints) {
        std::string url = fill_placeholders(endpoint, m_settings);
        if (auto ok = check_absolute_url(url); !ok)
            return std::unexpected("invalid update endpoint " + url + ": " + ok.error());
        StringSink sink;
        auto status = http_get(m_settings, url, "application/json", sink, m_settings.manifest_limit);
        if (!status) {
            // An endpoint that gave no answer is remembered and the next one is tried; any other
            // transport error ends the whole check.
            if (status.error().kind == HttpError::Kind::no_answer) {
                remembered = status.error().message;
                continue;
            }
            if (status.error().kind == HttpError::Kind::too_large)
                return std::unexpected("the release manifest is too large: " + status.error().message);
            return std::unexpected(status.error().message);
        }
        // A 204 from any endpoint ends the check with no update, even if an earlier endpoint
        // failed.
        if (*status == 204)
            return std::optional<Update>();
        // Other non-2xx answers are skipped without remembering a message.
        if (!is_success(*status))
            continue;
        auto doc = read_json(sink.body());
        // Malformed JSON stops the check, while a JSON document that is not a valid manifest moves
        // on to the next endpoint.
        if (!doc)
            return std::unexpected(doc.error());
        auto manifest = read_manifest(*doc);
        if (!manifest) {
            remembered = manifest.error();
            continue;
        }
        // A manifest that reads clears the message of any earlier failed endpoint.
        remembered.reset();
        found = std::move(*manifest);
        break;
    }
    // If endpoint A gave no answer and endpoint B answered 500, A's message is returned. If every
    // endpoint answered non-2xx, nothing was remembered and the generic message below follows.
    if (remembered)
        return std::unexpected(*remembered);
    if (!found)
        return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

    // Client::make has checked that the running version reads.
    auto current = parse_version(m_settings.current_version);
    // An equal version yields no update, just as an older one does.
    if (compare(found->version, *current) <= 0)
        return std::optional<Update>();
    auto package = choose_package(*found, platform_keys(m_settings));
    if (!package)
        return std::unexpected(package.error());
    Update update;
    update.version = to_string(found->version);
    update.current_version = m_settings.current_version;
    update.download_url = std::move(package->url);
    update.signature = std::move(package->signature);
    update.notes = found->notes;
    update.pub_date = found->pub_date;
    update.manifest = std::move(found->raw);
    // The Update keeps its own copy of the settings for the later download and verification.
    update.settings = m_settings;
    return std::optional<Update>(std::move(update));
}

std::expected<Package, std::string> download(const Update& update, const ChunkCallback& on_chunk,
                                             const FinishCallback& on_finish) {
    PackageSink sink(on_chunk);
    auto status = http_get(update.settings, update.download_url, "application/octet-stream", sink,
                           update.settings.package_limit);
    if (!status) {
        if (status.error().kind == HttpError::Kind::too_large)
            return std::unexpected("the package is too large: " + status.error().message);
        return std::unexpected(status.error().message);
    }
    if (!is_success(*status)) {
        auto phrase = reason_phrase(*status);
        return std::unexpected("Download request failed with status: " + std::to_string(*status) + " " +
                               std::string(phrase ? *phrase : "<unknown status code>"));
    }
    // on_finish fires before verification, so it runs even for a package that then fails to
    // verify.
    if (on_finish)
        on_finish();
    if (auto ok = verify(update, sink.bytes()); !ok)
        return std::unexpected(ok.error());
    // Only verified bytes leave the sink; the sink is local, so moving its buffer out is its last
    // use.
    return std::move(sink.bytes());
}

std::expected<void, std::string> verify(const Update& update, std::span<const std::uint8_t> package) {
    // The signature comes from the manifest and the public key from the copied settings, so a
    // second call before an install checks the same bytes against the same key.
    return verify_package(package, update.signature, update.settings.pubkey, update.version);
}

} // namespace updater
