// The relay between a program's readers and its owner: every line is handed on, one at a time,
// in each reader's order and on a reader's own thread; the relay is done only once every reader
// has finished and its last line has been handed on; a failing callback closes it without ever
// leaving a reader waiting.
#include "supervise/line_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vpnombrix::supervise {
namespace {

using Lines = std::vector<std::string>;

// Collects what the relay hands on, and notes any two callbacks that overlapped.
struct Owner {
  void Start(LineRelay& relay) {
    relay.Start(
        [this](const std::string& line) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(mutex);
            lines.push_back(line);
          }
          inside.fetch_sub(1);
        },
        [this](std::exception_ptr) { ++faults; });
  }
  Lines Taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  Lines lines;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> faults{0};
};

Lines Numbered(char name, int count) {
  Lines lines;
  for (int i = 0; i < count; ++i) lines.push_back(name + std::to_string(i));
  return lines;
}

TEST(LineRelay, IsDoneOnlyAfterEveryReaderHasFinished) {
  // One reader finishes at once, while the other still has lines to hand on through a queue of
  // one; whichever ends first must not matter.
  for (int round = 0; round < 200; ++round) {
    LineRelay relay(1, 2);
    Owner owner;
    owner.Start(relay);
    std::thread early([&] { relay.Finish(); });
    std::thread late([&] {
      for (const auto& line : Numbered('n', 20)) relay.Push(line);
      relay.Finish();
    });
    relay.WaitDone();
    const Lines taken = owner.Taken();  // everything is in by the time the relay is done
    early.join();
    late.join();
    ASSERT_EQ(taken, Numbered('n', 20)) << "round " << round;
  }
}

TEST(LineRelay, HandsOnOneLineAtATimeInEachReadersOrder) {
  constexpr int kCount = 2000;
  LineRelay relay(3, 2);
  Owner owner;
  owner.Start(relay);
  auto read = [&](char name) {
    for (const auto& line : Numbered(name, kCount)) relay.Push(line);
    relay.Finish();
  };
  std::thread a(read, 'a');
  std::thread b(read, 'b');
  relay.WaitDone();
  a.join();
  b.join();
  EXPECT_FALSE(owner.overlapped);
  const Lines taken = owner.Taken();
  ASSERT_EQ(taken.size(), 2u * kCount);
  int next[2] = {0, 0};
  for (const auto& line : taken) {
    const int reader = line[0] - 'a';
    EXPECT_EQ(std::stoi(line.substr(1)), next[reader]) << line;
    ++next[reader];
  }
}

// No hand-over between threads: a line reaches its owner on the thread that read it.
TEST(LineRelay, ALineIsHandedOnByTheThreadThatReadIt) {
  LineRelay relay(4, 1);
  std::thread::id handedOnBy;
  relay.Start([&](const std::string&) { handedOnBy = std::this_thread::get_id(); },
              [](std::exception_ptr) {});
  std::thread::id reader;
  std::thread thread([&] {
    reader = std::this_thread::get_id();
    relay.Push("line");
    relay.Finish();
  });
  thread.join();
  relay.WaitDone();
  EXPECT_EQ(handedOnBy, reader);
}

// While one reader's line is with the owner, the other reader queues its lines and, once the
// queue is full, finishing still never waits.
TEST(LineRelay, FinishNeverWaitsForRoom) {
  LineRelay relay(1, 2);
  std::promise<void> entered;
  std::promise<void> release;
  Lines taken;
  relay.Start(
      [&, first = true](const std::string& line) mutable {
        taken.push_back(line);
        if (std::exchange(first, false)) {
          entered.set_value();
          release.get_future().wait();
        }
      },
      [](std::exception_ptr) {});
  std::thread busy([&] {
    relay.Push("held by the owner");
    relay.Finish();
  });
  entered.get_future().wait();
  relay.Push("queued");  // the queue is full now
  relay.Finish();        // and finishing returns all the same
  release.set_value();
  busy.join();
  relay.WaitDone();
  EXPECT_EQ(taken, (Lines{"held by the owner", "queued"}));
}

// A callback that throws: the failure is reported once, the rest is dropped, and readers that
// keep pushing, even past the queue's bound, never wait.
TEST(LineRelay, AFailingCallbackClosesTheRelayAndReadersGoOn) {
  LineRelay relay(1, 1);
  Owner owner;
  Lines taken;
  relay.Start(
      [&](const std::string& line) {
        if (line == "bad") throw std::runtime_error("parse failure");
        taken.push_back(line);
      },
      [&](std::exception_ptr failure) {
        ++owner.faults;
        EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
      });
  relay.Push("good");
  relay.Push("bad");
  for (int i = 0; i < 100; ++i) relay.Push("after " + std::to_string(i));
  relay.WaitDone();  // done once closed, before the reader has finished
  relay.Finish();
  EXPECT_EQ(taken, Lines{"good"});
  EXPECT_EQ(owner.faults, 1);
}

// Once done, the relay holds nothing of its owner: an owner that holds the relay (through its
// program) is not kept alive by the callbacks it gave it.
TEST(LineRelay, LetsGoOfTheCallbacksOnceDone) {
  for (const bool failing : {false, true}) {
    auto owner = std::make_shared<int>(0);
    LineRelay relay(2, 1);
    relay.Start(
        [owner, failing](const std::string&) {
          if (failing) throw std::runtime_error("parse failure");
        },
        [owner](std::exception_ptr) {});
    relay.Push("line");
    relay.Finish();
    relay.WaitDone();
    EXPECT_EQ(owner.use_count(), 1) << (failing ? "after a failure" : "after the last line");
  }
}

}  // namespace
}  // namespace vpnombrix::supervise
