// What is known of one chapter while it is fetched, driven by events and doing no I/O: its pages
// (which are saved, given up, on the wire, waiting for a node), its page list's generation and
// upload, and its counts. A chapter is settled only when no page is pending, and a page on the
// wire is pending: "finished only when nothing is in flight" holds here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/page_judge.hpp"
#include "storage/manifest.hpp"

namespace comicfetch::download {

struct page_state {
  std::string file;  // the service's name for it
  bool done = false;
  bool failed = false;
  bool in_flight = false;   // on the wire, or being checked
  bool needs_node = false;  // waits for a fresh baseUrl
  bool lined_up = false;    // waits in the pipeline's line for a place on the wire
  bool counted = false;     // saved by this run (not found from an earlier one)
  page_record record;       // failed attempts, and the digest of a mismatching fetch
  bool as_sent = false;     // its next fetch asks for the body as sent (http::request::as_sent)
  int generation = 0;       // which page list's node it last went to
  int upload = 0;           // which upload of the chapter it last went for
  std::string reason;       // why its last attempt failed
};

class chapter_state {
 public:
  enum class listing {
    first,         // the first list: the pages are known from now on
    same_upload,   // the same pages again, with a fresh node
    new_upload,    // other names or another hash: the chapter starts over
    other_length,  // another number of pages: nothing changed, the caller abandons
    empty,         // no page at all: nothing changed
  };
  struct list_taken {
    listing what = listing::first;
    // With new_upload: what this run had saved of the old upload and no longer counts.
    int pages_dropped = 0;
    std::uint64_t bytes_dropped = 0;
  };

  // A page list came: its files in page order and its upload's hash.
  list_taken take_list(std::vector<std::string> files, const std::string& hash);

  // A page an earlier run saved, found whole on disk.
  void found_saved(std::size_t index, storage::page_entry entry);
  // The page goes on the wire, to the current node and upload.
  void sent(std::size_t index);
  // The page's answer is in; false when it was for an upload the chapter has left behind (the
  // page is then waiting again).
  bool landed(std::size_t index);
  void saved(std::size_t index, storage::page_entry entry);
  void given_up(std::size_t index);
  // No page that is not on the wire will be fetched: each is given up, and the chapter ends with
  // `reason` once those on the wire land.
  void abandon_waiting(const std::string& reason);
  // Pages end here once the chapter is committed: long albums keep memory flat.
  void release();

  bool known() const { return !pages_.empty(); }
  int pending() const { return static_cast<int>(pages_.size()) - done_ - failed_; }
  // Every page known is saved or given up, none on the wire.
  bool settled() const { return known() && pending() == 0; }
  bool whole() const { return settled() && failed_ == 0 && reason_.empty(); }
  int done() const { return done_; }
  int generation() const { return generation_; }
  int upload() const { return upload_; }
  const std::string& reason() const { return reason_; }
  const std::string& hash() const { return hash_; }
  std::vector<page_state>& pages() { return pages_; }
  const std::vector<page_state>& pages() const { return pages_; }
  const std::vector<storage::page_entry>& entries() const { return entries_; }

 private:
  std::vector<page_state> pages_;
  std::vector<storage::page_entry> entries_;
  std::string hash_;
  int done_ = 0;
  int failed_ = 0;
  int generation_ = 0;
  int upload_ = 0;
  std::string reason_;  // the first page's failure, or why the chapter was abandoned
};

}  // namespace comicfetch::download
