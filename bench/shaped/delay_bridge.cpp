// A two-port Ethernet bridge that holds every frame from the first port for a
// fixed time before it leaves by the second, and passes the other direction
// through at once. It stands in for a delay qdisc on kernels built without
// one: the shaped-link benchmark runs it in a namespace of its own between
// the sender's and the viewer's. What it sends on goes through the second
// port's qdisc (the link's tbf), so that queue is the only one and the delay
// is pure propagation. A send the full qdisc refuses is counted, not retried.
//
// Usage: torvex_shaped_delay IN_IFACE OUT_IFACE DELAY_MS
// Runs until SIGTERM/SIGINT; prints one JSON line of counts when it ends.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int open_port(const char* name, int& index) {
    index = static_cast<int>(if_nametoindex(name));
    if (index == 0) {
        std::fprintf(stderr, "no interface %s\n", name);
        std::exit(1);
    }
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        std::perror("packet socket");
        std::exit(1);
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    // Frames for the far side's address arrive as "other host": take them all.
    packet_mreq mr{};
    mr.mr_ifindex = index;
    mr.mr_type = PACKET_MR_PROMISC;
    setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
    const int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    const int buf = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    return fd;
}

// veth hands frames over with the transport checksum left for a device to
// fill in (TP_STATUS_CSUMNOTREADY); a frame sent on by a packet socket goes
// out as it is, so the bridge fills it in (IPv4 UDP and TCP, which is all the
// benchmark sends).
void fill_checksum(unsigned char* f, std::size_t len) {
    if (len < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) return;
    unsigned char* ip = f + 14;
    const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    const std::size_t total = (static_cast<std::size_t>(ip[2]) << 8) | ip[3];
    if (ihl < 20 || total < ihl || 14 + total > len) return;
    const unsigned proto = ip[9];
    std::size_t at;
    if (proto == 17) at = 6;
    else if (proto == 6) at = 16;
    else return;
    unsigned char* l4 = ip + ihl;
    const std::size_t l4len = total - ihl;
    if (l4len < at + 2) return;
    l4[at] = l4[at + 1] = 0;
    std::uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2) sum += (static_cast<std::uint32_t>(ip[i]) << 8) | ip[i + 1];
    sum += proto + static_cast<std::uint32_t>(l4len);
    for (std::size_t i = 0; i + 1 < l4len; i += 2) sum += (static_cast<std::uint32_t>(l4[i]) << 8) | l4[i + 1];
    if (l4len & 1) sum += static_cast<std::uint32_t>(l4[l4len - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    std::uint16_t c = static_cast<std::uint16_t>(~sum);
    if (c == 0 && proto == 17) c = 0xffff;
    l4[at] = static_cast<unsigned char>(c >> 8);
    l4[at + 1] = static_cast<unsigned char>(c & 0xff);
}

struct Held {
    std::int64_t due;
    std::vector<unsigned char> frame;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: torvex_shaped_delay IN_IFACE OUT_IFACE DELAY_MS\n");
        return 2;
    }
    const std::int64_t delay = static_cast<std::int64_t>(std::atof(argv[3]) * 1e6);
    int in_index = 0, out_index = 0;
    const int in_fd = open_port(argv[1], in_index);
    const int out_fd = open_port(argv[2], out_index);
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });

    std::deque<Held> held;
    unsigned long long delayed = 0, passed = 0, send_failures = 0, late_us_max = 0;
    // Frames sent on more than 2, 10 and 50 ms after they were due: the
    // delay line's own jitter, which the link's figures do not see.
    unsigned long long late_2ms = 0, late_10ms = 0, late_50ms = 0;
    std::vector<unsigned char> buf(65536);
    auto forward = [&](int to_fd, const unsigned char* data, std::size_t len) {
        if (send(to_fd, data, len, 0) < 0) ++send_failures;
    };
    // Reads every waiting frame of one port; the bridge's own sends come back
    // as outgoing frames and are skipped.
    auto drain = [&](int fd, bool hold) {
        for (;;) {
            sockaddr_ll from{};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(fd, &msg, 0);
            if (n < 0) return;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
                tpacket_auxdata aux;
                std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                if (aux.tp_status & TP_STATUS_CSUMNOTREADY) fill_checksum(buf.data(), static_cast<std::size_t>(n));
            }
            if (hold) {
                held.push_back({now_ns() + delay, std::vector<unsigned char>(buf.begin(), buf.begin() + n)});
                ++delayed;
            } else {
                forward(in_fd, buf.data(), static_cast<std::size_t>(n));
                ++passed;
            }
        }
    };
    while (!g_stop) {
        const std::int64_t now = now_ns();
        while (!held.empty() && held.front().due <= now) {
            const auto late = static_cast<unsigned long long>((now - held.front().due) / 1000);
            if (late > late_us_max) late_us_max = late;
            late_2ms += late > 2000;
            late_10ms += late > 10000;
            late_50ms += late > 50000;
            forward(out_fd, held.front().frame.data(), held.front().frame.size());
            held.pop_front();
        }
        timespec wait{0, 50'000'000};
        if (!held.empty()) {
            const std::int64_t left = held.front().due - now_ns();
            wait = left > 0 ? timespec{left / 1'000'000'000, left % 1'000'000'000} : timespec{0, 0};
        }
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        const int r = ppoll(fds, 2, &wait, nullptr);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (fds[0].revents & POLLIN) drain(in_fd, true);
            if (fds[1].revents & POLLIN) drain(out_fd, false);
        }
    }
    std::printf("{\"delayed\":%llu,\"passed\":%llu,\"send_failures\":%llu,\"late_us_max\":%llu,\"late_over_2ms\":%llu,"
                "\"late_over_10ms\":%llu,\"late_over_50ms\":%llu}\n",
                delayed, passed, send_failures, late_us_max, late_2ms, late_10ms, late_50ms);
    return 0;
}
