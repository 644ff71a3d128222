// End-to-end set-up of a daemon whose units sit behind a fake agent (link kind 5: the
// agent answers on Port - 4): the paired port leases, the device data the agent hands
// out, and the [UPS_NN] sections. Header only; the fake agent itself is the harness's.
#pragma once
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tests/e2e/harness/agent_client.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/ports.h"

namespace e2e {

// A daemon at P (a multiple of 4 in [first, first + count)) with P - 4 held for its agent.
struct AgentDaemon {
    std::unique_ptr<DaemonRun> run;
    PortLease agent_port;
    std::unique_ptr<agent::FakeAgent> agent;
    DaemonRun& operator*() { return *run; }
    DaemonRun* operator->() { return run.get(); }
    explicit operator bool() const { return run && run->ok() && agent && agent->ok(); }
};

inline AgentDaemon lease_agent_daemon(const std::string& program, int first, int count) {
    const int slots = count / 4;
    const int start = static_cast<int>(::getpid() % slots);
    for (int i = 0; i < slots; ++i) {
        const int p = first + 4 * ((start + i) % slots);
        if (p - 4 < first) continue;
        AgentDaemon a;
        a.agent_port = lease_port(p - 4, 1, 0);
        if (!a.agent_port) continue;
        a.run = std::make_unique<DaemonRun>(program, p, 1);
        if (!a.run->ok()) continue;
        a.agent = std::make_unique<agent::FakeAgent>(static_cast<std::uint16_t>(p - 4));
        if (!a.agent->ok()) continue;
        return a;
    }
    return {};
}

// The device data an agent reports, one image per remote device number 1..16, changed
// by the test while the agent answers from it. The images are shared with every
// responder handed out, so an agent still answering after this went out of scope (an
// AgentDaemon declared before it) answers from live data.
class AgentData {
public:
    using Image = agent::Bytes;
    AgentData() : s_(std::make_shared<State>()) {
        for (auto& img : s_->images) {
            img.assign(676, 0);
            img[2] = 'O';
            img[3] = 'K';
        }
    }
    AgentData(const AgentData&) = delete;
    AgentData& operator=(const AgentData&) = delete;
    void set(unsigned dev, const std::function<void(Image&)>& change) {
        std::lock_guard<std::mutex> g(s_->mx);
        if (dev >= 1 && dev <= s_->images.size()) change(s_->images[dev - 1]);
    }
    // The responder: GET_DEVDATA answered from the image of the asked device.
    agent::FakeAgent::Responder responder() {
        return [s = s_](const agent::Bytes& req) -> agent::Bytes {
            const unsigned ident = agent::rd16(req, 0), dev = agent::rd16(req, 2);
            if (ident != agent::kGetDevData || dev < 1 || dev > s->images.size()) return {};
            std::lock_guard<std::mutex> g(s->mx);
            return agent::reply(agent::kGetDevData, static_cast<std::uint16_t>(dev), 0, s->images[dev - 1]);
        };
    }
    static void put16(Image& img, std::size_t at, unsigned v) { agent::put16(img, at, v); }
    static void put_text(Image& img, std::size_t at, std::size_t width, const std::string& s) {
        for (std::size_t i = 0; i < width; ++i) img[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
    }

private:
    struct State {
        std::mutex mx;
        std::array<Image, 16> images;
    };
    std::shared_ptr<State> s_;
};

// [UPS_NN] of a unit behind the agent: link kind 5, remote device `dev`.
inline std::string agent_unit(int slot, const std::string& name, unsigned dev, const std::string& extra = {},
                              const std::string& type = "TORVA-2-UPSSIM") {
    char head[16];
    std::snprintf(head, sizeof head, "[UPS_%02d]\n", slot);
    return std::string(head) + "Name=" + name + "\nType=" + type + "\nConnection=5\nIPAddress=127.0.0.1\nDevice=" +
           std::to_string(dev) + "\n" + extra;
}

}  // namespace e2e
