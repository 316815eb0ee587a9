#include "torvex_base/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "torvex_base/rt_channel.hpp"

namespace torvex_base::http {

namespace asio = boost::asio;
using boost::system::error_code;

std::string_view error_text(HttpError e) {
    switch (e) {
        case HttpError::invalid_request: return "invalid request";
        case HttpError::dns_failed: return "could not resolve host";
        case HttpError::connection_refused: return "connection refused";
        case HttpError::connect_failed: return "could not connect";
        case HttpError::timeout: return "request timed out";
        case HttpError::tls_certificate: return "server certificate not trusted";
        case HttpError::tls_host_name: return "server certificate does not match the host name";
        case HttpError::tls_failed: return "TLS failure";
        case HttpError::cancelled: return "request cancelled";
        case HttpError::protocol: return "HTTP protocol error";
        case HttpError::internal: return "HTTP client failure";
    }
    return "HTTP client failure";
}

bool is_connect_failure(HttpError e) {
    return e == HttpError::dns_failed || e == HttpError::connection_refused || e == HttpError::connect_failed;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token(std::string_view s) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

// A header value may hold visible characters, spaces, tabs and non-ASCII
// bytes; a CR or LF would let the value end the header and start another.
bool is_field_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

Error make_error(HttpError kind, std::string_view detail) {
    if (detail.empty()) return Error(kind);
    return Error(kind, fmt::format("{}: {}", error_text(kind), detail));
}

// A failed transfer as an error value. The detail is libcurl's text, which
// names hosts and addresses but never headers or bodies.
Error classify(CURLcode code, CURL* easy, const char* errbuf) {
    std::string detail = errbuf[0] ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(code));
    HttpError kind = HttpError::protocol;
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            kind = HttpError::invalid_request;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = HttpError::dns_failed;
            break;
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
            kind = os_errno == ECONNREFUSED ? HttpError::connection_refused : HttpError::connect_failed;
            break;
        }
        case CURLE_OPERATION_TIMEDOUT:
            kind = HttpError::timeout;
            break;
        case CURLE_PEER_FAILED_VERIFICATION: {
            // libcurl records the chain's result only after the name check, so
            // a failed name leaves it at OK or at its initial "unspecified".
            long verify = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            kind = (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED || verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                    verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                       ? HttpError::tls_host_name
                       : HttpError::tls_certificate;
            break;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            kind = HttpError::tls_failed;
            break;
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT:
            kind = HttpError::internal;
            break;
        default:
            break;
    }
    return make_error(kind, detail);
}

int http_version_number(long curl_version) {
    switch (curl_version) {
        case CURL_HTTP_VERSION_1_0: return 10;
        case CURL_HTTP_VERSION_1_1: return 11;
        case CURL_HTTP_VERSION_2_0: return 20;
        case CURL_HTTP_VERSION_3: return 30;
        default: return 0;
    }
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(json);
    return r;
}

// The event loop side of a client: the multi handle, the sockets libcurl asks
// to watch and its timer. Everything here runs on `strand`.
struct Client::Core : std::enable_shared_from_this<Client::Core> {
    struct Watch {
        Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : descriptor(strand, fd) {}
        asio::posix::stream_descriptor descriptor;
        int want = 0;  // CURL_POLL_IN, _OUT or _INOUT
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    Core(asio::any_io_executor executor, ClientOptions opts)
        : strand(asio::make_strand(executor)), options(std::move(opts)), timer(strand) {}

    // Runs once no handler can reach this core any more (they hold it weakly),
    // so nothing here races with them.
    ~Core() {
        for (auto& [fd, watch] : watches) watch->descriptor.release();
        watches.clear();
        if (multi) {
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
            curl_multi_cleanup(multi);
        }
    }

    Status init() {
        multi = curl_multi_init();
        if (!multi) return unexpected(make_error(HttpError::internal, "cannot create the transfer set"));
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return ok();
    }

    void start(const std::shared_ptr<detail::Transfer>& t);
    void drain_done();
    // The executor's context is going away with transfers still in flight:
    // nothing will finish them, so they are let go (see InFlight). Their
    // parked waits are ended too: a waiting coroutine holds its transfer, and
    // the transfer's channel holds the coroutine, so left parked neither would
    // ever be freed.
    void drop_transfers();

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* core = static_cast<Core*>(user);
        if (what == CURL_POLL_REMOVE) {
            auto it = core->watches.find(fd);
            if (it != core->watches.end()) {
                it->second->removed = true;
                it->second->descriptor.release();
                core->watches.erase(it);
            }
            return 0;
        }
        auto& watch = core->watches[fd];
        if (!watch) {
            try {
                watch = std::make_shared<Watch>(core->strand, fd);
            } catch (const boost::system::system_error&) {
                core->watches.erase(fd);
                return -1;
            }
        }
        watch->want = what;
        core->arm(fd, watch);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* core = static_cast<Core*>(user);
        if (timeout_ms < 0) {
            core->timer.cancel();
            return 0;
        }
        core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        core->timer.async_wait([weak = core->weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                int running = 0;
                curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
                self->drain_done();
            }
        });
        return 0;
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
        if ((watch->want & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [weak = weak_from_this(), watch, fd](error_code ec) {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             watch->reading = false;
                                             if (ec || watch->removed || !(watch->want & CURL_POLL_IN)) return;
                                             self->on_ready(fd, watch, CURL_CSELECT_IN);
                                         });
        }
        if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [weak = weak_from_this(), watch, fd](error_code ec) {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             watch->writing = false;
                                             if (ec || watch->removed || !(watch->want & CURL_POLL_OUT)) return;
                                             self->on_ready(fd, watch, CURL_CSELECT_OUT);
                                         });
        }
    }

    void on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int event) {
        int running = 0;
        curl_multi_socket_action(multi, fd, event, &running);
        drain_done();
        if (!watch->removed) arm(fd, watch);
    }

    asio::strand<asio::any_io_executor> strand;
    ClientOptions options;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> running;
};

namespace {

// A transfer and its core own each other while it is in flight, so that a
// request runs to its end after the last handle has gone. When the io_context
// that runs them is destroyed first, its shutdown breaks that ownership;
// otherwise the pair would never be freed.
class InFlight : public asio::execution_context::service {
public:
    using key_type = InFlight;
    static inline asio::execution_context::id id;

    explicit InFlight(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<Client::Core>& core) {
        std::lock_guard lock(mu_);
        std::erase_if(cores_, [](const std::weak_ptr<Client::Core>& c) { return c.expired(); });
        cores_.push_back(core);
    }

private:
    // Runs before the context destroys its queued handlers and after every
    // thread has left it, so nothing else touches the cores meanwhile.
    void shutdown() override {
        std::vector<std::shared_ptr<Client::Core>> live;
        {
            std::lock_guard lock(mu_);
            for (auto& c : cores_)
                if (auto core = c.lock()) live.push_back(std::move(core));
            cores_.clear();
        }
        for (auto& core : live) core->drop_transfers();
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<Client::Core>> cores_;
};

}  // namespace

namespace {
// Installed once and kept for the life of the process.
std::atomic<const TlsProvider*> g_default_tls{nullptr};
}  // namespace

TlsProvider builtin_tls_provider() {
    return TlsProvider{
        "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
        "X25519:P-256:P-384",
    };
}

bool install_default_tls_provider(TlsProvider provider) {
    auto installed = std::make_unique<TlsProvider>(std::move(provider));
    const TlsProvider* none = nullptr;
    if (!g_default_tls.compare_exchange_strong(none, installed.get(), std::memory_order_acq_rel)) return false;
    (void)installed.release();
    return true;
}

const TlsProvider* default_tls_provider() { return g_default_tls.load(std::memory_order_acquire); }

namespace detail {

// One request in flight. Set up on the caller's thread, then handed to the
// core's strand; its fields below "strand only" are touched there alone until
// it signals the awaiting side, which reads them only after the signal.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // One value: the answer (buffered) or its head (streamed) is there, or
    // the transfer failed before it.
    using Signal = rt::Channel<std::monostate>;
    // The streamed body; closed once the body is complete or broke off (with
    // `stream_error` set before the close), or when the reader went away.
    using Chunks = rt::Channel<std::string>;

    Transfer(std::shared_ptr<Client::Core> c, bool stream)
        : core(std::move(c)),
          streaming(stream),
          signal(1),
          chunks(std::max<std::size_t>(1, core->options.stream_queue_chunks)) {}

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    static Result<std::shared_ptr<Transfer>> create(std::shared_ptr<Client::Core> core, Request request,
                                                    bool streaming);

    // Strand: the transfer ended (libcurl reported it done).
    void finish(CURLcode code) {
        if (finished) return;
        finished = true;
        std::optional<Error> error;
        if (code != CURLE_OK) {
            error = consumer_gone && code == CURLE_WRITE_ERROR ? Error(HttpError::cancelled)
                                                               : classify(code, easy, errbuf);
        }
        if (!head_complete && code == CURLE_OK) complete_head();
        release_handle();
        if (!streaming) {
            result = std::move(error);
            (void)signal.try_send(std::monostate{});
            return;
        }
        if (!head_signalled) {
            head_signalled = true;
            head_failure = std::move(error);
            (void)signal.try_send(std::monostate{});
            return;
        }
        stream_error = std::move(error);
        // The reader still gets the chunks queued before the end.
        chunks.close();
    }

    // Strand: stops the transfer for good (its awaiting side is gone or cancelled).
    void abort() {
        if (finished) return;
        finished = true;
        release_handle();
    }

    // Strand: the reader took a chunk, so there may be room again.
    void resume() {
        if (finished || !paused) return;
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        // Unpausing may finish the transfer on the spot.
        core->drain_done();
    }

    Result<Response> take_response() {
        if (result && !head_complete) return unexpected(std::move(*result));
        Response r;
        r.status = status;
        r.http_version = http_version;
        r.headers = std::move(headers);
        r.body = std::move(body);
        r.body_error = std::move(result);
        return r;
    }

    std::shared_ptr<Client::Core> core;
    const bool streaming;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Strand only, until signalled.
    bool finished = false;
    bool head_complete = false;
    bool head_signalled = false;
    bool paused = false;
    bool consumer_gone = false;
    int status = 0;
    int http_version = 0;
    Headers headers;
    std::string body;
    std::optional<Error> result;        // buffered: the failure, if any
    std::optional<Error> head_failure;  // streamed: the failure before the head arrived
    std::optional<Error> stream_error;  // streamed: the failure after it

    Signal signal;  // buffered: done; streamed: head (or failure before it)
    Chunks chunks;  // streamed body

private:
    void release_handle() {
        core->running.erase(easy);
        curl_multi_remove_handle(core->multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }

    void complete_head() {
        head_complete = true;
        long version = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
        http_version = http_version_number(version);
        if (streaming && !head_signalled) {
            head_signalled = true;
            (void)signal.try_send(std::monostate{});
        }
    }

    static std::size_t on_header(char* data, std::size_t, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        if (t->head_complete) return n;  // trailers
        std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim (1xx) answer's headers are dropped.
            t->headers.clear();
            auto sp = line.find(' ');
            t->status = 0;
            for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
                 i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                t->status = t->status * 10 + (line[i] - '0');
            return n;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            if (t->status >= 200) t->complete_head();
            return n;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
            t->headers.back().value += ' ';
            t->headers.back().value += content;
            return n;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos) return n;
        t->headers.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
        return n;
    }

    static std::size_t on_body(char* data, std::size_t, std::size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        if (!t->head_complete) t->complete_head();
        if (!t->streaming) {
            t->body.append(data, n);
            return n;
        }
        if (t->consumer_gone) return 0;
        if (t->chunks.try_send(std::string(data, n))) return n;
        // The queue is full: libcurl keeps this piece and offers it again after
        // resume(), so nothing is lost and nothing more is read meanwhile.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
};

Result<std::shared_ptr<Transfer>> Transfer::create(std::shared_ptr<Client::Core> core, Request request,
                                                   bool streaming) {
    if (!is_token(request.method)) return unexpected(make_error(HttpError::invalid_request, "bad method"));
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) return unexpected(make_error(HttpError::invalid_request, "bad header name"));
        if (!is_field_value(h.value)) {
            return unexpected(make_error(HttpError::invalid_request,
                                         fmt::format("header {} holds a control character", h.name)));
        }
    }
    {
        CURLU* url = curl_url();
        if (!url) return unexpected(make_error(HttpError::internal, "out of memory"));
        CURLUcode rc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
        char* scheme = nullptr;
        if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
        bool web = scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
        curl_free(scheme);
        curl_url_cleanup(url);
        if (rc != CURLUE_OK) {
            return unexpected(make_error(HttpError::invalid_request, fmt::format("bad URL: {}", curl_url_strerror(rc))));
        }
        if (!web) return unexpected(make_error(HttpError::invalid_request, "URL scheme is not http or https"));
    }

    auto t = std::make_shared<Transfer>(std::move(core), streaming);
    const ClientOptions& opts = t->core->options;
    CURL* e = t->easy = curl_easy_init();
    if (!e) return unexpected(make_error(HttpError::internal, "cannot create a transfer"));

    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (const TlsProvider* tls = g_default_tls.load(std::memory_order_acquire)) {
        curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, tls->tls13_suites.c_str());
        curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, tls->tls12_suites.c_str());
        curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, tls->groups.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (opts.ca_file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    if (opts.unix_socket) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket->c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // Wait for a connection that may carry several streams rather than open another.
    if (opts.http2) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

    auto connect_timeout = request.connect_timeout ? request.connect_timeout : opts.connect_timeout;
    if (connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout->count()));
    auto timeout = request.timeout ? request.timeout : opts.timeout;
    if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    const std::string& m = request.method;
    const bool has_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        t->request_body = std::move(request.body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto append = [&](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
    for (const auto& h : request.headers) append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // libcurl would add a form content type to a body and "Expect: 100-continue"
    // to a large one; the request says what it sends.
    if (has_body && !find_header(request.headers, "Content-Type")) append("Content-Type:");
    if (!find_header(request.headers, "Expect")) append("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
}

}  // namespace detail

void Client::Core::start(const std::shared_ptr<detail::Transfer>& t) {
    if (t->finished) return;
    running[t->easy] = t;
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    if (rc != CURLM_OK) {
        running.erase(t->easy);
        t->finish(CURLE_FAILED_INIT);
    }
}

void Client::Core::drop_transfers() {
    auto gone = std::move(running);
    running.clear();
    for (auto& [easy, transfer] : gone) {
        curl_multi_remove_handle(multi, easy);
        transfer->signal.close();
        transfer->chunks.close();
    }
}

void Client::Core::drain_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = running.find(easy);
        if (it == running.end()) continue;
        std::shared_ptr<detail::Transfer> t = it->second;
        t->finish(code);
    }
}

Result<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientOptions options) {
    global_init();
    if (options.ca_file) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*options.ca_file, ec)) {
            return unexpected(make_error(HttpError::internal,
                                         fmt::format("CA file {} is not a readable file", options.ca_file->string())));
        }
    }
    auto& context = asio::query(executor, asio::execution::context);
    auto core = std::make_shared<Core>(std::move(executor), std::move(options));
    if (auto s = core->init(); !s) return unexpected(std::move(s).error());
    asio::use_service<InFlight>(context).add(core);
    return std::shared_ptr<Client>(new Client(std::move(core)));
}

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() = default;

const ClientOptions& Client::options() const { return core_->options; }

namespace {

// Waits for the transfer's signal. A cancelled wait stops the transfer and
// goes on unwinding the awaiting task, as every runtime wait does.
asio::awaitable<void> await_signal(const std::shared_ptr<detail::Transfer>& t) {
    try {
        (void)co_await t->signal.recv();
    } catch (const boost::system::system_error&) {
        asio::post(t->core->strand, [t] { t->abort(); });
        throw;
    }
}

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request request) {
    auto made = detail::Transfer::create(core_, std::move(request), false);
    if (!made) co_return unexpected(std::move(made).error());
    std::shared_ptr<detail::Transfer> t = std::move(*made);
    asio::post(t->core->strand, [t] { t->core->start(t); });
    co_await await_signal(t);
    co_return t->take_response();
}

asio::awaitable<Result<StreamingResponse>> Client::open(Request request) {
    auto made = detail::Transfer::create(core_, std::move(request), true);
    if (!made) co_return unexpected(std::move(made).error());
    std::shared_ptr<detail::Transfer> t = std::move(*made);
    asio::post(t->core->strand, [t] { t->core->start(t); });
    co_await await_signal(t);
    if (t->head_failure) co_return unexpected(std::move(*t->head_failure));
    co_return StreamingResponse(std::move(t));
}

StreamingResponse::StreamingResponse(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)),
      status_(transfer_->status),
      http_version_(transfer_->http_version),
      headers_(transfer_->headers) {}

StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
    if (this != &other) {
        abandon();
        transfer_ = std::move(other.transfer_);
        status_ = other.status_;
        http_version_ = other.http_version_;
        headers_ = std::move(other.headers_);
        end_ = std::move(other.end_);
    }
    return *this;
}

StreamingResponse::~StreamingResponse() { abandon(); }

void StreamingResponse::abandon() {
    if (!transfer_) return;
    auto t = std::move(transfer_);
    asio::post(t->core->strand, [t] {
        t->consumer_gone = true;
        t->abort();
        t->chunks.close();
    });
}

asio::awaitable<Result<std::optional<std::string>>> StreamingResponse::next() {
    if (end_) co_return *end_;
    if (!transfer_) co_return unexpected(make_error(HttpError::internal, "no stream"));
    std::shared_ptr<detail::Transfer> t = transfer_;
    std::optional<rt::Channel<std::string>::RecvResult> chunk;
    try {
        chunk.emplace(co_await t->chunks.recv());
    } catch (const boost::system::system_error&) {
        // A cancelled read ends the stream for good; the task unwinds.
        abandon();
        end_.emplace(unexpected(Error(HttpError::cancelled)));
        throw;
    }
    if (*chunk) {
        asio::post(t->core->strand, [t] { t->resume(); });
        co_return std::optional<std::string>(std::move(**chunk));
    }
    // Closed: the body is complete or broke off (the reader has not gone).
    if (t->stream_error) {
        end_.emplace(unexpected(*t->stream_error));
    } else {
        end_.emplace(std::optional<std::string>());
    }
    co_return *end_;
}

asio::awaitable<Result<std::string>> StreamingResponse::read_all() {
    std::string all;
    for (;;) {
        auto piece = co_await next();
        if (!piece) co_return unexpected(std::move(piece).error());
        if (!*piece) co_return all;
        all += **piece;
    }
}

}  // namespace torvex_base::http
