#include "torvex_fakes/tls_hello_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace torvex_fakes {

HelloRecorder::HelloRecorder(std::string preface)
    : preface_(std::move(preface)), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_set_client_hello_cb(ctx_, on_hello, this);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    // Connections are taken one after another until the owner goes; each
    // ends at its hello.
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 200) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
            if (!(p.revents & POLLIN)) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (!preface_.empty()) (void)::send(fd, preface_.data(), preface_.size(), MSG_NOSIGNAL);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            (void)SSL_accept(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
    });
}

HelloRecorder::~HelloRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
}

std::optional<HelloRecorder::Hello> HelloRecorder::hello(std::chrono::milliseconds limit) {
    if (hello_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return hello_.get();
}

int HelloRecorder::on_hello(SSL* ssl, int* alert, void* data) {
    auto* self = static_cast<HelloRecorder*>(data);
    Hello h;
    const unsigned char* p = nullptr;
    std::size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
    for (std::size_t i = 0; i + 1 < n; i += 2) h.suites.push_back(unsigned(p[i]) << 8 | p[i + 1]);
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, 10 /* supported_groups */, &ext, &len) && len >= 2)
        for (std::size_t i = 2; i + 1 < len; i += 2) h.groups.push_back(unsigned(ext[i]) << 8 | ext[i + 1]);
    if (self->hello_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) self->promise_.set_value(std::move(h));
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace torvex_fakes
