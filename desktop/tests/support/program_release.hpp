#pragma once
// Releases of the built program, made at test time for the application
// updater: a minisign key pair of the test's own, release folders holding a
// copy of the program (and of the shell's library, in a build of shared
// libraries) whose built-in release key is the test's key and whose version
// is the one asked for, install trees of such a release, release tarballs
// and their signatures. The release key and the version are texts built into
// the program; the copies have them replaced in place (same lengths), so a
// release is the built program as the release pipeline would make it with
// that key and version.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bd_test {

class ProgramReleases {
 public:
  // Makes the key pair under `dir`; problem() tells why it cannot when
  // minisign or tar is missing or the program is not built.
  explicit ProgramReleases(std::filesystem::path dir);

  const std::optional<std::string>& problem() const { return problem_; }
  // The running version of the built program ("0.4.18"); a release's version
  // must have as many characters.
  static const char* built_version();

  // Installs release `version` as <root>/versions/<version> and points
  // <root>/current at it.
  bool install(const std::filesystem::path& root, const std::string& version);
  // The release tarball of `version` (its VERSION file, bin/ and lib/).
  std::optional<std::filesystem::path> package(const std::string& version);
  // The Base64 text of the minisign signature of a file, made with the
  // release key or, when `other_key`, with a key pair the program does not trust.
  std::optional<std::string> sign(const std::filesystem::path& file, bool other_key = false);
  // The environment a program of the tree at `root` runs with: its libraries
  // from the release "current" names, the others from the build.
  std::vector<std::string> env(const std::filesystem::path& root) const;

 private:
  bool make_release(const std::filesystem::path& into, const std::string& version);

  std::filesystem::path dir_;
  std::filesystem::path program_;
  std::optional<std::filesystem::path> library_;  // the shell's library, in a build of shared libraries
  std::filesystem::path build_libraries_;
  std::string pubkey_b64_;
  std::optional<std::string> problem_;
};

}  // namespace bd_test
