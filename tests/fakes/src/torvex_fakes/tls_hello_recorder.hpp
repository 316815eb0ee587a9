#pragma once
// A TLS server on loopback that reads one ClientHello, keeps the cipher
// suites and the supported groups it offered, in their order, and ends the
// handshake there: what a client offers, seen from the other end.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace torvex_fakes {

class HelloRecorder {
public:
    struct Hello {
        std::vector<unsigned> suites;  // as offered, the renegotiation marker 0x00ff included
        std::vector<unsigned> groups;
    };

    // `preface` is written in plain to each connection before the handshake:
    // a NATS server's INFO line, for a client that reads it first.
    explicit HelloRecorder(std::string preface = {});
    ~HelloRecorder();
    HelloRecorder(const HelloRecorder&) = delete;
    HelloRecorder& operator=(const HelloRecorder&) = delete;

    std::uint16_t port() const { return port_; }
    // The first hello, once it came within `limit`.
    std::optional<Hello> hello(std::chrono::milliseconds limit);

private:
    static int on_hello(SSL* ssl, int* alert, void* self);

    std::string preface_;
    SSL_CTX* ctx_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<Hello> promise_;
    std::shared_future<Hello> hello_ = promise_.get_future().share();
    std::thread thread_;
};

}  // namespace torvex_fakes
