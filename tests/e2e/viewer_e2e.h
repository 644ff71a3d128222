// Shared steps of the viewer's end-to-end tests: a daemon with one TORVA unit on the
// simulator, the viewer in tmux beside it, the selection of the local unit. Header only;
// it starts nothing by itself and never stops what it did not start.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/engine_e2e.h"
#include "tests/e2e/harness/daemon_run.h"
#include "tests/e2e/harness/segment.h"
#include "tests/e2e/harness/tmux.h"
#include "tests/e2e/harness/upssim.h"
#include "tests/e2e/harness/wait.h"

namespace e2e {

// The viewer's texts are the project's own; these tests look for them by meaning.
inline std::string qtext(int n) { return lang_entry(project_lang(), "Quorvix", n); }

struct ViewerRun {
    DaemonRun d;
    ViewerRun(int first_port, int ports) : d("trelvane", first_port, ports) {}
    Upssim sim;
    Tmux tm;
    std::string viewer;

    // A daemon with TORVA unit "ups-a" in slot 0 on the simulator, the viewer linked in.
    void start_daemon(bool oem = false) {
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(sim.start(d.dir().path(), {"--unit", "0:torva"}));
        std::string extra = std::string("[System]\nOEMMode=") + (oem ? "1" : "0") +
                            "\n[Serial_00]\nCheckRate=1\n[UPS_00]\nName=ups-a\nType=TORVA-2-3000\nConnection=0\nPort=" +
                            sim.pty() + "\nAddress=0\n";
        d.dir().write_kovmar(basic_kovmar(d.port(), true, extra));
        d.dir().write_lang(project_lang());
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_main_loop());
        ASSERT_TRUE(wait_unit_answers(d, std::chrono::seconds(20)));
        viewer = d.dir().install("quorvix");
    }
    // The viewer's configuration alone (no unit, no daemon started).
    void config_without_daemon(int oem = 0) {
        ASSERT_TRUE(d.ok());
        d.dir().write_kovmar(basic_kovmar(d.port(), true, "[System]\nOEMMode=" + std::to_string(oem) + "\n"));
        d.dir().write_lang(project_lang());
    }
    void start_viewer(const std::string& args = {}) {
        if (viewer.empty()) viewer = d.dir().install("quorvix");
        ASSERT_TRUE(tm.start(viewer + (args.empty() ? "" : " " + args), d.dir().path()));
        ASSERT_TRUE(tm.wait_for(qtext(413))) << tm.last();
    }
    // Main menu -> Select UPS -> Local -> first slot.
    void select_local() {
        ASSERT_TRUE(tm.key("Enter"));
        ASSERT_TRUE(tm.wait_for(qtext(472))) << tm.last();
        ASSERT_TRUE(tm.key("Enter"));
        ASSERT_TRUE(tm.wait_for("ups-a")) << tm.last();
        ASSERT_TRUE(tm.key("Enter"));
        ASSERT_TRUE(tm.wait_for(qtext(413) + ":     [" + qtext(8) + "]")) << tm.last();
    }
    void leave_main_menu(int downs) {
        for (int i = 0; i < downs; ++i) ASSERT_TRUE(tm.key("Down"));
        ASSERT_TRUE(tm.key("Enter"));
    }
    std::uint16_t attach_count() {
        auto s = d.segment();
        return s ? s->attach_count() : 0;
    }
};

}  // namespace e2e
