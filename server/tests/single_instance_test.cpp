// One server per address and per data folder: a second bind or lock is refused with a sentence that says
// which address or folder, and a released lock can be taken again.
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "data_lock.hpp"
#include "listener.hpp"

using namespace ardil;

TEST(Listener, SecondBindOnATakenPortIsRefusedAndNamesTheAddress) {
  httplib::Server first, second;
  auto a = bind_exclusive(first, "127.0.0.1", 0);
  ASSERT_EQ(a.error, "");
  ASSERT_GT(a.port, 0);
  auto b = bind_exclusive(second, "127.0.0.1", a.port);
  EXPECT_EQ(b.port, 0);
  EXPECT_NE(b.error.find("127.0.0.1:" + std::to_string(a.port)), std::string::npos) << b.error;
  EXPECT_NE(b.error.find("already in use"), std::string::npos) << b.error;
}

TEST(DataLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  auto dir = std::filesystem::temp_directory_path() / ("ardil-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = std::make_unique<DataLock>(dir.string());
    ASSERT_TRUE(first->ok()) << first->error();
    DataLock second(dir.string());
    EXPECT_FALSE(second.ok());
    EXPECT_NE(second.error().find(dir.string()), std::string::npos) << second.error();
    EXPECT_NE(second.error().find("process " + std::to_string(getpid())), std::string::npos) << second.error();
    first.reset();
    DataLock third(dir.string());
    EXPECT_TRUE(third.ok()) << third.error();
  }
  std::filesystem::remove_all(dir);
}
