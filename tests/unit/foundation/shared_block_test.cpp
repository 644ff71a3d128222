// Shared block life cycle against the real kernel: creation, attaching, layout
// check, attach counting and removal. Every test uses its own key (41000..41049)
// and removes its segment in the fixture, also when the test fails.
#include "foundation/shared_block.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/ini_record.h"

namespace {

struct SegFixture : ::testing::Test {
    key_t k = 0;
    void use_port(std::uint16_t port) {
        k = port;
        INI.Network.Port = port;
        remove_segment();
    }
    void remove_segment() {
        if (k == 0) return;
        int id = shmget(k, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    ~SegFixture() override {
        clear_SM();
        remove_segment();
    }
    static shmid_ds stat_of(int id) {
        shmid_ds ds{};
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        return ds;
    }
    bool exists() const { return shmget(k, 0, 0) >= 0; }
    static std::uint16_t count() { return bytes::get<std::uint16_t>(segptr, 1968); }
    // Makes a segment by hand, as a stranger or an older program would.
    int make_raw(std::size_t size, int mode, std::uint32_t word) {
        int id = shmget(k, size, IPC_CREAT | IPC_EXCL | mode);
        EXPECT_GE(id, 0);
        if (id < 0) return id;
        void* p = shmat(id, nullptr, 0);
        EXPECT_NE(p, reinterpret_cast<void*>(-1));
        if (size >= 4) std::memcpy(p, &word, 4);
        shmdt(p);
        return id;
    }
};

// A child process that attaches like a second program and holds the block until
// told to go; `orderly` chooses between clear_SM and just dying.
struct Peer {
    pid_t pid = -1;
    int to_child[2]{-1, -1};
    int from_child[2]{-1, -1};
    int start(bool orderly) {
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return -1;
        pid = fork();
        if (pid == 0) {
            int r = alloc_SM(2);
            char c = static_cast<char>(r);
            (void)!write(from_child[1], &c, 1);
            (void)!read(to_child[0], &c, 1);
            if (orderly) clear_SM();
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        char c = 99;
        if (read(from_child[0], &c, 1) != 1) return -1;
        return c;
    }
    void finish() {
        if (pid <= 0) return;
        char c = 0;
        (void)!write(to_child[1], &c, 1);
        int st = 0;
        waitpid(pid, &st, 0);
        close(to_child[1]);
        close(from_child[0]);
        pid = -1;
    }
    ~Peer() { finish(); }
};

TEST_F(SegFixture, CreatesTheBlockWithItsSizeModeWordAndCount) {
    use_port(41000);
    ASSERT_EQ(alloc_SM(2), SM_OK);
    ASSERT_NE(SM, nullptr);
    EXPECT_EQ(key, 41000);
    shmid_ds ds = stat_of(SM_Mem);
    EXPECT_EQ(ds.shm_segsz, 22194u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);  // no access for other users
    EXPECT_EQ(ds.shm_nattch, 1u);
    EXPECT_EQ(bytes::get<std::uint32_t>(segptr, 0), 22194u);
    EXPECT_EQ(count(), 1);

    auto* base = static_cast<unsigned char*>(segptr);
    EXPECT_EQ(static_cast<void*>(SM), segptr);
    for (int i = 0; i < SM_UNITS; ++i)
        EXPECT_EQ(reinterpret_cast<unsigned char*>(SM_DEV[i]), base + 1970 + 1264 * i);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&SM_DEV[5]->decoder_busy), base + 8966);
    // A new segment is zero apart from the word and the count.
    bool zero = true;
    for (std::size_t i = 4; i < 22194; ++i)
        if (i != 1968 && base[i] != 0) zero = false;
    EXPECT_TRUE(zero);

    EXPECT_EQ(SHmalloc(1970, 0, 0), static_cast<void*>(SM));
    EXPECT_EQ(SHmalloc(1264, 1, 15), static_cast<void*>(SM_DEV[15]));
    EXPECT_EQ(SHmalloc(1264, 1, 16), nullptr);
    EXPECT_EQ(SHmalloc(1264, 1, -1), nullptr);
    EXPECT_EQ(SHmalloc(10, 2, 0), nullptr);
    SHfree(SM);  // parts are never released one by one
    EXPECT_NE(SM, nullptr);
}

TEST_F(SegFixture, SecondProgramAttachesAndLastOrderlyReleaseRemoves) {
    use_port(41001);
    Peer viewer;
    ASSERT_EQ(viewer.start(true), SM_OK);  // the viewer came first and created it
    ASSERT_EQ(alloc_SM(2), SM_OK);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(stat_of(SM_Mem).shm_nattch, 2u);
    int id = SM_Mem;

    viewer.finish();  // the viewer ends normally: the block stays
    EXPECT_TRUE(exists());
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(stat_of(id).shm_nattch, 1u);

    EXPECT_EQ(clear_SM(), 0);  // the daemon ends normally: the block goes
    EXPECT_EQ(SM, nullptr);
    EXPECT_FALSE(exists());
    EXPECT_EQ(clear_SM(), 1);  // nothing attached any more
}

TEST_F(SegFixture, KilledPeerNeitherKeepsTheBlockNorLosesIt) {
    use_port(41002);
    ASSERT_EQ(alloc_SM(2), SM_OK);
    {
        Peer killed;
        ASSERT_EQ(killed.start(false), SM_OK);  // ends without releasing
        killed.finish();
    }
    EXPECT_EQ(count(), 2);  // the header count is stale now
    EXPECT_EQ(clear_SM(), 0);
    EXPECT_FALSE(exists()) << "the last real attachment must remove the block";

    // The other way round: the header count says nobody is left, but a program
    // still has the block attached, so it must not be removed under it.
    ASSERT_EQ(alloc_SM(2), SM_OK);
    int id = SM_Mem;
    void* other = shmat(id, nullptr, 0);
    ASSERT_NE(other, reinterpret_cast<void*>(-1));
    EXPECT_EQ(clear_SM(), 0);
    EXPECT_TRUE(exists());
    EXPECT_EQ(bytes::get<std::uint16_t>(other, 1968), 0);
    shmdt(other);
}

TEST_F(SegFixture, ForeignOrTooSmallSegmentsAreRefused) {
    struct Case {
        std::uint16_t port;
        std::size_t size;
        std::uint32_t word;
        int expect;
    } cases[] = {
        {41003, 22194, 1234, SM_ERR_COMPAT},  // another layout
        {41004, 22194, 0, SM_ERR_COMPAT},     // never stamped
        {41005, 100, 22194, SM_ERR_SHMGET},   // too small
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        use_port(c.port);
        int id = make_raw(c.size, 0660, c.word);
        EXPECT_EQ(alloc_SM(2), c.expect);
        EXPECT_EQ(SM, nullptr);
        EXPECT_EQ(segptr, nullptr);
        EXPECT_EQ(clear_SM(), 1);
        EXPECT_EQ(stat_of(id).shm_nattch, 0u);  // not left attached
        remove_segment();
    }
}

TEST_F(SegFixture, WorldWritableSegmentIsClosedToOthers) {
    use_port(41006);
    int id = make_raw(22194, 0666, 22194);
    ASSERT_EQ(alloc_SM(2), SM_OK);
    EXPECT_EQ(SM_Mem, id);
    EXPECT_EQ(stat_of(id).shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(count(), 1);
}

TEST_F(SegFixture, AttachCountSurvivesConcurrentPrograms) {
    use_port(41007);
    ASSERT_EQ(alloc_SM(2), SM_OK);
    constexpr int kChildren = 6, kRounds = 40;
    pid_t pids[kChildren];
    for (pid_t& p : pids) {
        p = fork();
        if (p == 0) {
            int bad = 0;
            for (int r = 0; r < kRounds; ++r) {
                if (alloc_SM(2) != SM_OK) ++bad;
                if (clear_SM() != 0) ++bad;
            }
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(exists());
}

// A stop handler releases the block as well: a signal that lands while the program
// itself attaches or releases must neither hang it nor leave the count wrong.
TEST_F(SegFixture, AStopSignalDuringARelease) {
    use_port(41009);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { clear_SM(); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        itimerval every{{0, 50}, {0, 50}};
        setitimer(ITIMER_REAL, &every, nullptr);
        for (int r = 0; r < 3000; ++r) {
            if (alloc_SM(2) != SM_OK) _exit(2);
            clear_SM();
        }
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        _exit(0);
    }
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; ++i) {  // 15 s at most
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(ended) << "the release waited on itself";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_FALSE(exists());  // the last release removed it
}

TEST_F(SegFixture, PortZeroGivesAPrivateBlock) {
    use_port(0);
    ASSERT_EQ(alloc_SM(2), SM_OK);
    int id = SM_Mem;
    EXPECT_EQ(stat_of(id).shm_perm.__key, IPC_PRIVATE);
    EXPECT_EQ(clear_SM(), 0);
    shmid_ds ds{};
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0);  // removed at its release
}

}  // namespace
