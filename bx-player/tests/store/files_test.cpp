// Whole-file replacement and JSON file reading on a real file system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"
#include "bx_player/store/store.hpp"

namespace bx_player::store {
namespace {

using bx_test::list_dir;
using bx_test::mode_of;
using bx_test::read_file;
using bx_test::TempDir;
using bx_test::write_file;
namespace fs = std::filesystem;

// Checks the file layer of the store against real folders, so that modes, links and rename behave
// as the kernel makes them. The writers put the new content into a temporary file whose name
// temp_path_for derives from the target, then rename it onto the target; the tests look at both
// ends of that path, the finished target and what is left beside it. write_atomic reuses a
// left-over temporary file, while write_atomic_b makes a fresh one. Reading answers a parsed
// document or nothing, and secure_data_dir sets the mode of the folder that holds it all.
TEST(TempName, ExtensionFollowedByTmp) {
  // The last extension gets ".tmp" added, so "a.b.c" gives "a.b.c.tmp". A name without an
  // extension ends in two dots: "sensor-proof" gives "sensor-proof..tmp". The leading dot of
  // ".hidden" starts no extension, so it follows the same rule, while "trailing." already brings
  // one of its two dots along.
  const std::pair<const char*, const char*> cases[] = {
      {"config.json", "config.json.tmp"},   {"settings.json", "settings.json.tmp"},
      {"kv.json", "kv.json.tmp"},           {"sensor-proof", "sensor-proof..tmp"},
      {".hidden", ".hidden..tmp"},          {"a.b.c", "a.b.c.tmp"},
      {"trailing.", "trailing..tmp"},       {"print-journal.json", "print-journal.json.tmp"},
  };
  for (auto [target, temp] : cases) {
    // The temporary file has to sit in the folder of its target, because rename cannot move a file
    // from one file system to another.
    EXPECT_EQ(temp_path_for(fs::path("/data") / target), fs::path("/data") / temp) << target;
  }
}

TEST(WriteAtomic, CreatesMissingFoldersPrivately) {
  TempDir dir;
  const fs::path target = dir / "docs" / "abc" / "manifest.json";
  auto written = write_atomic(target, "{\"a\":1}");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  // Both missing levels are checked: a mode set on the innermost folder alone would leave "docs"
  // with whatever the umask allows.
  EXPECT_EQ(mode_of(dir / "docs"), 0700u);
  EXPECT_EQ(mode_of(dir / "docs" / "abc"), 0700u);
  // list_dir answers the names in order, joined by spaces, so one comparison also shows that no
  // temporary file stayed behind.
  EXPECT_EQ(list_dir(dir / "docs" / "abc"), "manifest.json");
}

TEST(WriteAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  struct Case {
    const char* target;
    const char* old_content;  // nullptr: no file yet
    const char* new_content;
  };
  // The old content of b.json is longer than "short", so writing over it in place without cutting
  // it would leave a tail. Empty new content must still give an existing, empty file, and
  // "sensor-proof" takes the route of a name without an extension.
  const Case cases[] = {
      {"a.json", nullptr, "first"},
      {"b.json", "a much longer old content than the new one", "short"},
      {"c.json", "old", ""},
      {"sensor-proof", "old proof", "new proof"},
  };
  for (const auto& c : cases) {
    if (c.old_content) write_file(dir / c.target, c.old_content);
    auto written = write_atomic(dir / c.target, c.new_content);
    ASSERT_TRUE(written.ok()) << c.target << ": " << written.error();
    EXPECT_EQ(read_file(dir / c.target), c.new_content) << c.target;
    EXPECT_FALSE(fs::exists(temp_path_for(dir / c.target))) << c.target;
  }
  // All cases share one folder, so this also catches a stray file under a name that temp_path_for
  // does not give.
  EXPECT_EQ(list_dir(dir.path()), "a.json b.json c.json sensor-proof");
}

TEST(WriteAtomic, ReusesLeftOverTemporaryFile) {
  TempDir dir;
  write_file(dir / "config.json", "old");
  // The length matters: "new" has 3 bytes, and if the old temporary file were opened without being
  // emptied, the rest of this text would follow them into config.json.
  write_file(dir / "config.json.tmp", "left over from a crash, longer than the new content");
  auto written = write_atomic(dir / "config.json", "new");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir / "config.json"), "new");
  EXPECT_EQ(list_dir(dir.path()), "config.json");
}

TEST(WriteAtomic, SecretWriterMakesItsTemporaryFileAnew) {
  TempDir dir;
  // A left-over temporary file that is a second name of another file: reusing
  // it would write through into that file; making it anew leaves it alone.
  write_file(dir / "elsewhere", "untouched");
  // A hard link gives both names the same inode. Emptying and writing the temporary name would
  // therefore change "elsewhere" too, whereas unlinking it takes away just that name.
  ASSERT_EQ(::link((dir / "elsewhere").c_str(), (dir / "sensor_keys.json.tmp").c_str()), 0);
  auto written = write_atomic_b(dir / "sensor_keys.json", "{\"keys\":[]}");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir / "sensor_keys.json"), "{\"keys\":[]}");
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  // The caller passes no Access here; write_atomic_b gives owner-only files by itself.
  EXPECT_EQ(mode_of(dir / "sensor_keys.json"), 0600u);
  EXPECT_EQ(list_dir(dir.path()), "elsewhere sensor_keys.json");

  // The same for a target without an extension.
  write_file(dir / "sensor-proof..tmp", "stale");
  ASSERT_TRUE(write_atomic_b(dir / "sensor-proof", "proof").ok());
  EXPECT_EQ(read_file(dir / "sensor-proof"), "proof");
  EXPECT_FALSE(fs::exists(dir / "sensor-proof..tmp"));
}

// The two writers meet a symbolic link in different ways. write_atomic, which reuses what lies at
// the temporary path, fails on it; write_atomic_b removes the link itself and goes on with a new
// file. In both cases the file that the link points to keeps its content.
TEST(WriteAtomic, NeverFollowsALinkAtTheTemporaryPath) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "config.json.tmp").c_str()), 0);

  auto plain = write_atomic(dir / "config.json", "secret", Access::owner_only);
  EXPECT_FALSE(plain.ok());
  // The error names the temporary path, not just the target, since that is where the obstacle
  // lies.
  EXPECT_NE(plain.error().find("config.json.tmp"), std::string::npos) << plain.error();
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  // The failure comes before the rename, so a target that did not exist still does not.
  EXPECT_FALSE(fs::exists(dir / "config.json"));

  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "sensor_keys.json.tmp").c_str()), 0);
  auto secret = write_atomic_b(dir / "sensor_keys.json", "keys");
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_EQ(read_file(dir / "sensor_keys.json"), "keys");
}

// The mode passed to open counts only when the file is created. A reused temporary file would keep
// its 0644 and carry it through the rename to config.json, so the writer has to set 0600
// explicitly.
TEST(WriteAtomic, OwnerOnlyFilesAre0600EvenThroughAnOldTemporaryFile) {
  TempDir dir;
  write_file(dir / "config.json.tmp", "stale");
  ::chmod((dir / "config.json.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomic(dir / "config.json", "{}", Access::owner_only).ok());
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);

  ::umask(022);
  // The umask is fixed just before, which makes the resulting mode predictable: under 022 an
  // ordinary file ends as 0644. Without Access::owner_only the writer leaves it readable to
  // others.
  ASSERT_TRUE(write_atomic(dir / "kv.json", "{}").ok());
  EXPECT_EQ(mode_of(dir / "kv.json"), 0644u);
}

TEST(WriteAtomic, FailuresReportTheStepAndLeaveTheTargetAlone) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> setup;  // answers the target
    const char* step;                               // what the error names
    // True only where the temporary path was a folder before the call: the failed open must leave
    // it there. After a failed rename the temporary file is the writer's own and has to be gone.
    bool temp_remains;
  };
  const Case cases[] = {
      {"target is a folder",
       [](const TempDir& d) {
         // A file cannot be renamed onto a folder, so this fails at the last step, after the
         // content has been written. "inner" shows later that the folder was not cleared to make
         // way.
         fs::create_directories(d / "kv.json" / "inner");
         return d / "kv.json";
       },
       "rename", false},
      {"temporary path is a folder",
       [](const TempDir& d) {
         fs::create_directories(d / "settings.json.tmp");
         write_file(d / "settings.json", "old");
         return d / "settings.json";
       },
       "open", true},
      {"a folder above is a file",
       [](const TempDir& d) {
         // "docs" is a file, so "docs/none" cannot be made and the writer stops before it opens a
         // temporary file.
         write_file(d / "docs", "not a folder");
         return d / "docs" / "none" / "manifest.json";
       },
       "create folder", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path target = c.setup(d);
    const std::string before = list_dir(d.path());
    auto written = write_atomic(target, "new");
    ASSERT_FALSE(written.ok()) << c.name;
    // rfind with position 0 matches at the start only, so this asks whether the error begins with
    // the step.
    EXPECT_EQ(written.error().rfind(c.step, 0), 0u) << c.name << ": " << written.error();
    EXPECT_EQ(fs::exists(temp_path_for(target)), c.temp_remains) << c.name;
    if (fs::is_directory(target)) {
      EXPECT_TRUE(fs::exists(target / "inner")) << c.name;
    }
    // Of the three cases just settings.json gets here. The target below the file "docs" does not
    // exist, so neither of the two checks applies to it.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "old") << c.name;
    }
  }
}

// A full disk: a small tmpfs mounted in a mount namespace of the test
// thread's own (root needed), so that it goes when the thread ends.
TEST(WriteAtomic, AWriteThatFillsTheDiskLeavesNoTemporaryFile) {
  TempDir dir;
  // Filled in by the thread and read after the join, so it needs no lock. The skip itself has to
  // happen in the test body, because GTEST_SKIP returns from the function it stands in.
  std::string unavailable;
  std::thread disk([&] {
    // The order counts. unshare gives this thread its own mount table, and marking every mount
    // private stops later mounts from spreading back to the system's table. Only then is the tmpfs
    // mounted over the test folder.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      unavailable = std::string("no file system of the test's own can be mounted here: ") + std::strerror(errno);
      return;
    }
    auto free_bytes = [&] {
      struct statvfs vfs {};
      return ::statvfs(dir.path().c_str(), &vfs) == 0 ? std::uint64_t(vfs.f_bavail) * vfs.f_frsize : 0;
    };
    // Written before the filler takes the remaining room; afterwards there would be no block left
    // for it.
    write_file(dir / "kv.json", "old");
    // Everything else the disk holds.
    {
      int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'f');
      // Runs until write reports an error or takes nothing, which is the sign that the disk is
      // full.
      while (::write(fd, block.data(), block.size()) > 0) {
      }
      ::close(fd);
    }
    ASSERT_EQ(free_bytes(), 0u);
    // Ten blocks of 4096 bytes, more than either round leaves free (0 or 8192), so each writer
    // must run out of room in both.
    const std::string big(40960, 'n');
    struct Case {
      const char* target;
      std::function<Result<void>(const fs::path&, std::string_view)> write;
    };
    const Case cases[] = {
        {"kv.json", [](const fs::path& t, std::string_view b) { return write_atomic(t, b); }},
        {"manifest.json", [](const fs::path& t, std::string_view b) { return write_atomic(t, b, Access::owner_only); }},
        {"sensor_keys.json", [](const fs::path& t, std::string_view b) { return write_atomic_b(t, b); }},
    };
    // Nothing written at all (an empty temporary file was left once), and a
    // partly written one that would hold the room it took.
    for (std::uint64_t room : {0, 8192}) {
      // Cutting 8192 bytes off the filler frees two blocks. A write of 40960 bytes then gets
      // started and fails part of the way, unlike in the first round.
      if (room > 0) fs::resize_file(dir / "filler", fs::file_size(dir / "filler") - room);
      const std::uint64_t free_before = free_bytes();
      ASSERT_GE(free_before, room);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " with " + std::to_string(room) + " bytes free");
        auto written = c.write(dir / c.target, big);
        ASSERT_FALSE(written.ok());
        // Starting with "write" and the temporary path shows that the file could still be created
        // on the full disk and that its content was what failed.
        EXPECT_EQ(written.error().rfind("write " + temp_path_for(dir / c.target).string(), 0), 0u) << written.error();
        EXPECT_FALSE(fs::exists(temp_path_for(dir / c.target)));
        // Equal free space shows that the blocks were really given back: a file that is unlinked
        // but still open would be missing from the folder and yet hold them.
        EXPECT_EQ(free_bytes(), free_before);
      }
      EXPECT_EQ(read_file(dir / "kv.json"), "old");
      EXPECT_EQ(list_dir(dir.path()), "filler kv.json");
    }
    // The room is there for what fits.
    ASSERT_TRUE(write_atomic(dir / "manifest.json", std::string(4000, 'm')).ok());
    // The 4000 bytes fit into the 8192 that the second round freed and that the failed writers
    // gave back.
    EXPECT_EQ(list_dir(dir.path()), "filler kv.json manifest.json");
  });
  disk.join();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(ReadJsonFile, AnswersOneDocumentOrNothing) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    // Keeps "no document" apart from a document that is null: the text "null" must answer a value
    // holding JSON null, not std::nullopt.
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {"missing", nullptr, std::nullopt},
      {"empty", "", std::nullopt},
      {"lone brace", "{", std::nullopt},
      {"trailing characters", "{} x", std::nullopt},
      {"two documents", "{}{}", std::nullopt},
      {"spaces and line breaks", " \n{}\n ", Json::object()},
      {"null", "null", Json(nullptr)},
      {"later key wins", "{\"a\":1,\"a\":2}", Json{{"a", 2}}},
      {"array", "[1, \"x\"]", Json::array({1, "x"})},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = dir / ("f" + std::to_string(i++) + ".json");
    if (c.content) write_file(p, c.content);
    auto got = read_json_file(p);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
  }
  fs::create_directories(dir / "folder.json");
  // Opening a folder for reading can succeed on Linux and fail at the read, so this is a different
  // path from the missing file. It too answers nothing.
  EXPECT_FALSE(read_json_file(dir / "folder.json").has_value());

  // Refusing repeated keys, at any depth; a NUL byte ends no document.
  write_file(dir / "twice.json", R"({"a":{"b":1,"b":2}})");
  // By default a repeated key is accepted, as in the "later key wins" case above. Refusing is the
  // caller's choice, and it reaches the inner object here.
  EXPECT_TRUE(read_json_file(dir / "twice.json").has_value());
  EXPECT_FALSE(read_json_file(dir / "twice.json", core_wasm::DuplicateKeys::refuse).has_value());
  // "b" appears twice but in two different objects, which is no repetition. A check that kept one
  // set of keys for the whole text would refuse this.
  write_file(dir / "once.json", R"({"a":{"b":1},"b":2})");
  EXPECT_EQ(read_json_file(dir / "once.json", core_wasm::DuplicateKeys::refuse),
            Json::parse(R"({"a":{"b":1},"b":2})"));
  // The length is given because the constructor would otherwise stop at the NUL: 2 bytes for the
  // braces, 1 for the NUL and 4 for "junk" make 7. Without it the file would hold a valid "{}" and
  // prove nothing.
  write_file(dir / "nul.json", std::string("{}\0junk", 7));
  EXPECT_FALSE(read_json_file(dir / "nul.json").has_value());
}

TEST(SecureDataDir, CreatesOrTightensTheFolder) {
  TempDir dir;
  ASSERT_TRUE(secure_data_dir(dir / "new" / "data").ok());
  EXPECT_EQ(mode_of(dir / "new" / "data"), 0700u);

  // An existing folder takes another path than a new one: creating it does nothing, so its mode
  // must be changed from 0755 to 0700 explicitly.
  fs::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(secure_data_dir(dir / "open").ok());
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

}  // namespace
}  // namespace bx_player::store
