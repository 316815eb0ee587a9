/*
 * Starts real NATS servers and checks what they let a client do, over plain sockets and without a
 * NATS client library. RawClient speaks the text protocol, ending its requests with a PING so that
 * the PONG marks the point where the server has dealt with them. NkeyUser makes an Ed25519 key
 * pair, gives its public half to the server's configuration and signs the nonce from the server's
 * INFO line. The cases cover start and shutdown, parallel instances, accounts and permissions,
 * login methods, the WebSocket listener, and restart on unchanged ports.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pid_gone.hpp"

#include "torvex_testenv/nats_server.hpp"
#include "torvex_testenv/wait.hpp"

namespace tt = torvex_testenv;
using namespace std::chrono_literals;

namespace {

// Just enough of the NATS text protocol to check what the server lets a
// client do.
class RawClient {
public:
    // A NATS server speaks first, so the INFO line is read here, before anything is sent; login
    // with an NKey needs the nonce in it. A failed connect does not throw: connected() tells, and
    // info() then has no INFO line.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        info_ = read_until("\r\n");
    }
    ~RawClient() { ::close(fd_); }

    bool connected() const { return connected_; }
    const std::string& info() const { return info_; }

    // MSG_NOSIGNAL: writing to a connection the server dropped must fail, not kill the test.
    bool send(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
    }

    // Everything received until `marker` arrives, the peer closes, or the timeout.
    std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = 10s) {
        // The deadline is fixed once, so data that trickles in without the marker cannot extend
        // the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find(marker) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check instead of ending
            // the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        auto pos = buffer_.find(marker);
        // Bytes behind the marker stay buffered for the next call: with "PONG\r\nMSG" held and
        // "PONG\r\n" asked for, six bytes are returned and "MSG" remains. Without the marker, all
        // that was received is returned and the buffer is emptied, so a caller must look for the
        // marker in the result to know that it came.
        std::string out = pos == std::string::npos ? buffer_ : buffer_.substr(0, pos + marker.size());
        buffer_.erase(0, out.size());
        return out;
    }

    // Sends CONNECT with `fields` then PING: "PONG" when logged in, the -ERR otherwise.
    std::string login(const std::string& fields) {
        // Here fields holds bare JSON members without braces, and the comma is added only when
        // there are some. With verbose off the server sends no +OK, so the first line to come back
        // is either the PONG or the error.
        send("CONNECT {\"verbose\":false,\"pedantic\":false" + (fields.empty() ? "" : "," + fields) +
             "}\r\nPING\r\n");
        std::string reply = read_until("\r\n");
        return reply.rfind("PONG", 0) == 0 ? "PONG" : reply;
    }

    // Publishes and pings; the text of any -ERR, or "" when accepted.
    std::string publish(const std::string& subject) {
        // The 2 is the byte length of "hi". The server handles a connection's commands in order,
        // so an error for the PUB comes before the PONG. MSG lines that arrive in the same span
        // are swallowed with the reply, so a client that is waiting for messages should not call
        // this.
        send("PUB " + subject + " 2\r\nhi\r\nPING\r\n");
        std::string reply = read_until("PONG\r\n");
        return reply.find("-ERR") == std::string::npos ? "" : reply;
    }
    std::string subscribe(const std::string& subject, int sid) {
        // Waiting for the PONG also means the subscription is in place on return, and a message
        // published afterwards by another client cannot miss it.
        send("SUB " + subject + " " + std::to_string(sid) + "\r\nPING\r\n");
        std::string reply = read_until("PONG\r\n");
        return reply.find("-ERR") == std::string::npos ? "" : reply;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
    std::string info_;
};

std::string user_pass(const std::string& user, const std::string& pass) {
    // Both values go into the JSON unescaped, so they must not contain quotes or backslashes.
    return "\"user\":\"" + user + "\",\"pass\":\"" + pass + "\"";
}

using torvex_testenv_tests::pid_gone;

// An NKey user key pair: the public key in NATS' "U…" text form, and signing.
class NkeyUser {
public:
    NkeyUser() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
        std::array<unsigned char, 32> raw{};
        std::size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &len);
        // 20 << 3 is 160, binary 10100000. Its top five bits are 20 again, and entry 20 of the
        // base32 alphabet is "U", which gives the key its first letter.
        std::vector<unsigned char> bytes{20 << 3};  // the "user" prefix
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        std::uint16_t crc = crc16(bytes);
        // The checksum covers the prefix and the key and is appended low byte first. That makes 1
        // + 32 + 2 = 35 bytes, or 280 bits, which is exactly 56 base32 characters with none left
        // over.
        bytes.push_back(crc & 0xff);
        bytes.push_back(crc >> 8);
        public_key_ = base32(bytes);
    }
    ~NkeyUser() { EVP_PKEY_free(key_); }

    const std::string& public_key() const { return public_key_; }

    std::string sign_base64url(const std::string& nonce) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named, and it signs the whole message in
        // the single EVP_DigestSign call.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
        std::array<unsigned char, 64> sig{};
        std::size_t len = sig.size();
        EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
        EVP_MD_CTX_free(md);
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned buffer = 0;
        int bits = 0;
        for (std::size_t i = 0; i < len; ++i) {
            // Older bits run off the top of the unsigned buffer. That does no harm, because only
            // the lowest `bits` bits are still to be written.
            buffer = (buffer << 8) | sig[i];
            bits += 8;
            while (bits >= 6) {
                out.push_back(alphabet[(buffer >> (bits - 6)) & 63]);
                bits -= 6;
            }
        }
        // A 64-byte signature has 512 bits: 85 characters take 510, and the last two bits are
        // shifted up by four to form the 86th. No "=" padding is added.
        if (bits) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
        return out;
    }

private:
    // CRC-16 with polynomial 0x1021, start value 0, highest bit first. For the single byte 0x01,
    // crc starts at 0x0100, seven shifts bring it to 0x8000, and the eighth drops the top bit and
    // leaves 0x1021.
    static std::uint16_t crc16(const std::vector<unsigned char>& data) {
        std::uint16_t crc = 0;
        for (unsigned char b : data) {
            crc ^= static_cast<std::uint16_t>(b << 8);
            for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
        return crc;
    }
    static std::string base32(const std::vector<unsigned char>& data) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        std::string out;
        unsigned buffer = 0;
        int bits = 0;
        for (unsigned char b : data) {
            buffer = (buffer << 8) | b;
            bits += 8;
            while (bits >= 5) {
                out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
                bits -= 5;
            }
        }
        // Leftover bits are filled up with zeros on the right. The single byte 0xA0 gives 20, "U",
        // from its top five bits, then three zero bits that become "A".
        if (bits) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
        return out;
    }

    EVP_PKEY* key_ = nullptr;
    std::string public_key_;
};

std::string json_string_field(const std::string& json, const std::string& name) {
    // Matches the compact form only, with no space around the colon, and returns the value up to
    // the next quote without unescaping it. A missing field gives an empty string.
    std::string key = "\"" + name + "\":\"";
    auto pos = json.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    return json.substr(pos, json.find('"', pos) - pos);
}

}  // namespace

TEST(NatsServer, AnswersOnItsUrlAndLeavesNothingBehind) {
    pid_t pid = 0;
    std::uint16_t port = 0;
    {
        tt::NatsServer nats;
        pid = nats.pid();
        port = nats.port();
        EXPECT_EQ(nats.url(), "nats://127.0.0.1:" + std::to_string(port));
        EXPECT_EQ(nats.ws_url(), "");
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.info().rfind("INFO {", 0), 0u) << c.info();
        EXPECT_NE(c.info().find(nats.server_name()), std::string::npos);
        EXPECT_EQ(c.login(""), "PONG");
    }
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_FALSE(tt::tcp_connects(port));
}

TEST(NatsServer, TwoInstancesRunSideBySide) {
    std::optional<tt::NatsServer> a, b;
    // Both start at the same time, so their choices of ports and directories overlap. Each server
    // must also outlive the short-lived thread that started it.
    std::thread ta([&] { a.emplace(tt::NatsConfig().websocket()); });
    std::thread tb([&] { b.emplace(tt::NatsConfig().websocket()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port(), b->port());
    EXPECT_NE(a->ws_port(), b->ws_port());
    EXPECT_NE(a->dir(), b->dir());
    // Comparing server names shows that each port is answered by its own instance, not just by
    // some server.
    EXPECT_NE(tt::nats_info_line(a->port()).find(a->server_name()), std::string::npos);
    EXPECT_NE(tt::nats_info_line(b->port()).find(b->server_name()), std::string::npos);
    pid_t pa = a->pid(), pb = b->pid();
    a.reset();
    EXPECT_TRUE(pid_gone(pa));
    EXPECT_TRUE(b->running());
    b.reset();
    EXPECT_TRUE(pid_gone(pb));
}

TEST(NatsServer, AccountsKeepSubjectsApartAndPermissionsApply) {
    tt::NatsPermissions limited;
    limited.publish_allow = {"ok.>"};
    // "ok.>" covers ok.no as well, so the deny entry has to win over the allow entry. For
    // subscriptions there is only a deny list, which leaves public.x open.
    limited.publish_deny = {"ok.no"};
    limited.subscribe_deny = {"secret.>"};
    tt::NatsServer nats(tt::NatsConfig()
                            .account("A", {tt::NatsUser::with_password("alice", "pw-a"),
                                           tt::NatsUser::with_password("carol", "pw-c", limited)})
                            .account("B", {tt::NatsUser::with_password("bob", "pw-b")}));

    RawClient wrong(nats.port());
    EXPECT_NE(wrong.login(user_pass("alice", "nope")).find("Authorization Violation"), std::string::npos);
    RawClient anonymous(nats.port());
    EXPECT_NE(anonymous.login("").find("Authorization Violation"), std::string::npos);

    RawClient alice(nats.port()), bob(nats.port()), carol(nats.port());
    ASSERT_EQ(alice.login(user_pass("alice", "pw-a")), "PONG");
    ASSERT_EQ(bob.login(user_pass("bob", "pw-b")), "PONG");
    ASSERT_EQ(carol.login(user_pass("carol", "pw-c")), "PONG");

    ASSERT_EQ(alice.subscribe("ok.x", 1), "");
    // The empty result means the server accepted the publish; the sender is not told that nobody
    // in its account received it.
    EXPECT_EQ(bob.publish("ok.x"), "");  // another account: alice must not see it
    EXPECT_EQ(carol.publish("ok.x"), "");
    // This PING is answered behind any message already queued for alice, so reading up to the PONG
    // collects whatever was delivered.
    alice.send("PING\r\n");
    std::string got = alice.read_until("PONG\r\n");
    // "1 2" is the subscription id and the payload length. With no message at all both searches
    // give npos and compare equal, which is why the next check is needed too.
    EXPECT_EQ(got.find("MSG ok.x 1 2\r\nhi\r\n"), got.rfind("MSG "));  // exactly one message
    EXPECT_NE(got.find("MSG ok.x 1 2\r\nhi\r\n"), std::string::npos) << got;

    EXPECT_NE(carol.publish("ok.no").find("Permissions Violation for Publish"), std::string::npos);
    EXPECT_NE(carol.publish("other").find("Permissions Violation for Publish"), std::string::npos);
    EXPECT_NE(carol.subscribe("secret.x", 2).find("Permissions Violation for Subscription"), std::string::npos);
    EXPECT_EQ(carol.subscribe("public.x", 3), "");
}

TEST(NatsServer, TokenAndQuotedValuesReachTheServerIntact) {
    const std::string token = "to\"k\\en with spaces";
    tt::NatsServer nats(tt::NatsConfig().token(token));
    RawClient good(nats.port());
    // The same token as JSON text: the quote and the backslash are each escaped once more, and the
    // server must decode it to the configured value.
    EXPECT_EQ(good.login("\"auth_token\":\"to\\\"k\\\\en with spaces\""), "PONG");
    RawClient bad(nats.port());
    EXPECT_NE(bad.login("\"auth_token\":\"token\"").find("Authorization Violation"), std::string::npos);

    EXPECT_THROW(tt::NatsConfig().token("line\nbreak").render("n", std::nullopt), std::invalid_argument);
}

TEST(NatsServer, NkeyUserLogsInBySigningTheNonce) {
    NkeyUser key;
    tt::NatsPermissions perms;
    perms.publish_allow = {"nk.>"};
    tt::NatsServer nats(tt::NatsConfig().account("N", {tt::NatsUser::with_nkey(key.public_key(), perms)}));

    RawClient c(nats.port());
    std::string nonce = json_string_field(c.info(), "nonce");
    ASSERT_FALSE(nonce.empty()) << c.info();
    EXPECT_EQ(c.login("\"nkey\":\"" + key.public_key() + "\",\"sig\":\"" + key.sign_base64url(nonce) + "\""), "PONG");
    EXPECT_EQ(c.publish("nk.a"), "");
    EXPECT_NE(c.publish("other").find("Permissions Violation"), std::string::npos);

    NkeyUser stranger;
    // The stranger signs the nonce of its own connection correctly, so the refusal comes from its
    // key not being in the configuration.
    RawClient s(nats.port());
    std::string nonce2 = json_string_field(s.info(), "nonce");
    EXPECT_NE(s.login("\"nkey\":\"" + stranger.public_key() + "\",\"sig\":\"" + stranger.sign_base64url(nonce2) + "\"")
                  .find("Authorization Violation"),
              std::string::npos);
}

TEST(NatsServer, WebSocketListenerUpgradesOnLoopback) {
    tt::NatsServer nats(tt::NatsConfig().websocket());
    EXPECT_EQ(nats.ws_url(), "ws://127.0.0.1:" + std::to_string(nats.ws_port()));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(nats.ws_port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The upgrade request is written by hand; status 101 in the reply is HTTP's agreement to
    // switch protocols.
    ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
    char buf[512] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
    ::close(fd);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 101", 0), 0u) << buf;

    std::ifstream log(nats.log_path());
    std::stringstream ss;
    ss << log.rdbuf();
    EXPECT_NE(ss.str().find("ws://127.0.0.1:" + std::to_string(nats.ws_port())), std::string::npos) << ss.str();
}

TEST(NatsServer, StopAndRestartKeepThePort) {
    tt::NatsServer nats(tt::NatsConfig().websocket());
    // Ports and pid are read before stop(), since pid() is -1 afterwards and the restarted server
    // is compared with these values.
    auto port = nats.port();
    auto ws_port = nats.ws_port();
    pid_t first = nats.pid();
    RawClient before(port);
    ASSERT_EQ(before.login(""), "PONG");

    nats.stop();
    EXPECT_FALSE(nats.running());
    EXPECT_EQ(nats.pid(), -1);
    EXPECT_TRUE(pid_gone(first));
    EXPECT_FALSE(tt::tcp_connects(port));
    // The old connection was dropped.
    before.send("PING\r\n");
    // A closed connection ends the read early; the 2 seconds only bound the case where it stays
    // open.
    EXPECT_EQ(before.read_until("PONG\r\n", 2s).find("PONG"), std::string::npos);

    nats.restart();
    EXPECT_TRUE(nats.running());
    // A new process on the old ports: a client that kept the URL can connect again without being
    // told anything.
    EXPECT_NE(nats.pid(), first);
    EXPECT_EQ(nats.port(), port);
    EXPECT_EQ(nats.ws_port(), ws_port);
    RawClient after(port);
    EXPECT_EQ(after.login(""), "PONG");
    EXPECT_TRUE(tt::tcp_connects(ws_port));
}
