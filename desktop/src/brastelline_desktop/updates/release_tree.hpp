#pragma once
// The install tree of a release package: <root>/versions/<version>/ holds one
// release each (with its VERSION file and bin/brastelline_desktop), and the
// symbolic link <root>/current names the one that runs. An update unpacks the
// new release beside the others and switches the link in one rename, so the
// program is never half installed and the previous release stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::release_tree {

inline constexpr std::string_view program_path = "bin/brastelline_desktop";

struct InstallTree {
  std::filesystem::path root;
  std::filesystem::path version_dir;  // the release this program runs from
};

// The tree of a program at <root>/versions/<v>/bin/brastelline_desktop (its
// resolved path) whose <root>/current is a symbolic link; none otherwise.
std::optional<InstallTree> find(const std::filesystem::path& executable);
// <root>/current/bin/brastelline_desktop.
std::filesystem::path current_program(const std::filesystem::path& root);
// Whether <root>/current now names another release than the tree's own.
bool current_moved(const InstallTree& tree);

// Unpacks a release tarball (any compression) into an existing empty folder.
// Only folders, regular files and links are taken; an absolute path, a ".."
// part or a link leading out of the folder refuses the whole package.
core_wasm::Result<void> unpack(const std::filesystem::path& package, const std::filesystem::path& into);

// Installs the package as release `version` of the tree at `root`: unpacked
// into a temporary folder of versions/, refused unless its VERSION file holds
// exactly `version` and it has the program, flushed to disk, renamed to
// versions/<version>, and <root>/current switched to it. The previous
// release, and `keep` (the running one), stay; older releases are removed.
// A failure leaves the tree as it was.
core_wasm::Result<void> install(const std::filesystem::path& root, const std::filesystem::path& package,
                                std::string_view version, const std::optional<std::filesystem::path>& keep);

}  // namespace brastelline_desktop::release_tree
