#pragma once
// A private print scheduler for tests: Debian's cupsd on 127.0.0.1 at a free
// port, every file in its own temporary folder, CUPS_SERVER pointing at it.
// Its queues use a test PPD (A4 with margins, 4x6 borderless; PDF passed
// through unchanged) and a test backend that saves each document as
// "job-<number>.pdf" in the queue's folder; while the file "media-empty" is in
// that folder the backend reports media-empty-error and waits.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx_test {

class PrivateCupsd {
 public:
  // The scheduler of this test program, started on first use; none (with the
  // reason in `why_not`) when it cannot start here.
  static PrivateCupsd* shared(std::string& why_not);
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  // Adds an enabled queue with the test PPD; its documents go to the folder returned.
  std::optional<std::filesystem::path> add_queue(const std::string& name);
  // Runs a CUPS command-line tool (lpadmin, cupsdisable, ...) against this scheduler.
  bool run(const std::vector<std::string>& argv) const;
  // The output of a command (pdfinfo, pdfimages), or none when it failed.
  static std::optional<std::string> output_of(const std::vector<std::string>& argv);

  const std::string& server() const { return server_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  PrivateCupsd() = default;
  std::string start();

  std::filesystem::path root_;
  std::string server_;
  int pid_ = -1;
};

}  // namespace bx_test
