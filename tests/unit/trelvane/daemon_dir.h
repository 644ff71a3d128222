// Base of the daemon's unit-test fixtures: a temporary program directory with the event
// log in it and a private shared block; both are removed at the end, even on failure.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/console.h"
#include "foundation/ini_record.h"
#include "foundation/shared_block.h"

namespace daemon_test {

class DaemonDirTest : public ::testing::Test {
protected:
    // Fresh configuration (event log file only, private block) in a new directory.
    void open_program_dir(const char* prefix) {
        std::string templ = std::string("/tmp/") + prefix + "_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ + "/";
        std::snprintf(ProgramDir, sizeof ProgramDir, "%s", dir_.c_str());
        INI = IniRecord{};
        INI.System.EventLog = 2;  // file only
        INI.Network.Port = 0;     // a private block of our own
        ASSERT_EQ(alloc_SM(2), 0);
    }
    void close_program_dir() {
        clear_SM();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string log() const {
        std::ifstream in(dir_ + "event.log");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static int count(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }
    std::string dir_;
};

}  // namespace daemon_test
