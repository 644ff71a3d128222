// Pipes standing in for the keyboard and the screen of the toolkit's tests.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

struct TuiPipes {
    int in[2]{-1, -1};   // keys: test writes in[1], the toolkit reads in[0]
    int out[2]{-1, -1};  // screen: the toolkit writes out[1], the test reads out[0]
    TuiPipes() {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw 1;
        fcntl(out[0], F_SETFL, O_NONBLOCK);
    }
    ~TuiPipes() {
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0) close(fd);
    }
    void keys(const std::string& s) const {
        if (!s.empty() && write(in[1], s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw 2;
    }
    void end_input() {
        close(in[1]);
        in[1] = -1;
    }
    std::string screen() const {
        std::string all;
        char b[4096];
        ssize_t n;
        while ((n = read(out[0], b, sizeof b)) > 0) all.append(b, static_cast<size_t>(n));
        return all;
    }
};
