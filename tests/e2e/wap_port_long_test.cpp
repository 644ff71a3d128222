// A WAP port that another program holds ends only the WAP service: the failure is logged
// once, and past the watchdog's minute no worker is restarted for it while the daemon
// keeps running. Ports 31800..31991: each daemon P (a multiple of 16) has its WAP ports
// on P + 4 .. P + 11.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/event_log.h"
#include "tests/e2e/harness/wait.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstPort = 31800;
constexpr int kBlocks = 12;

int bind_udp(int port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

}  // namespace

TEST(WapPortTaken, OnlyTheWapServiceEndsAndNoWorkerIsRestarted) {
    std::unique_ptr<DaemonRun> d;
    const int start = static_cast<int>(::getpid() % kBlocks);
    for (int i = 0; i < kBlocks && !(d && d->ok()); ++i)
        d = std::make_unique<DaemonRun>("trelvane", kFirstPort + 16 * ((start + i) % kBlocks), 1);
    ASSERT_TRUE(d && d->ok());
    const int wap = d->port() + 4;
    const int held = bind_udp(wap + 3);
    ASSERT_GE(held, 0);
    d->write_config(true, "[WapConfig]\nAllowed=1\nPort=" + std::to_string(wap) + "\n");
    ASSERT_TRUE(d->start());
    const std::string log = d->event_log();
    ASSERT_TRUE(wait_for_text(log, "WAP connection open error!", 20s)) << d->output();
    const auto failed = std::chrono::steady_clock::now();

    // The watchdog acts on a heartbeat older than 60 s: wait past that.
    while (std::chrono::steady_clock::now() - failed < 66s) {
        ASSERT_TRUE(d->proc().running()) << d->output();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(count_event(log, "WAP connection open error!"), 1) << read_file(log);
    EXPECT_EQ(read_file(log).find("Thread hang detected"), std::string::npos) << read_file(log);
    EXPECT_TRUE(d->wait_main_loop(10s));
    ::close(held);
}
