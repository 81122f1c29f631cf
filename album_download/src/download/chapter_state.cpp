#include "download/chapter_state.hpp"

namespace comicfetch::download {

chapter_state::list_taken chapter_state::take_list(std::vector<std::string> files,
                                                   const std::string& hash) {
  list_taken taken;
  if (files.empty()) {
    taken.what = listing::empty;
    return taken;
  }
  if (pages_.empty()) {
    pages_.resize(files.size());
    entries_.resize(files.size());
  } else if (pages_.size() != files.size()) {
    taken.what = listing::other_length;
    return taken;
  } else {
    bool same = hash == hash_;
    for (std::size_t i = 0; same && i < files.size(); ++i) same = pages_[i].file == files[i];
    taken.what = same ? listing::same_upload : listing::new_upload;
  }
  if (taken.what == listing::new_upload) {
    // Never a chapter of two uploads: every page is fetched anew; those on the wire stay pending
    // and are asked again when they land.
    ++upload_;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      page_state& page = pages_[i];
      if (page.counted) {
        ++taken.pages_dropped;
        taken.bytes_dropped += entries_[i].size;
      }
      page_state fresh;
      fresh.in_flight = page.in_flight;
      fresh.lined_up = page.lined_up;
      fresh.generation = page.generation;
      fresh.upload = page.upload;
      page = std::move(fresh);
    }
    entries_.assign(pages_.size(), {});
    done_ = 0;
    failed_ = 0;
    reason_.clear();
  }
  // A fresh node is known: no page waits for one any longer (one left marked would be dropped
  // from the pipeline's line as still waiting, and never fetched).
  for (std::size_t i = 0; i < files.size(); ++i) {
    pages_[i].file = std::move(files[i]);
    pages_[i].needs_node = false;
  }
  hash_ = hash;
  ++generation_;
  return taken;
}

void chapter_state::found_saved(std::size_t index, storage::page_entry entry) {
  page_state& page = pages_.at(index);
  if (page.done || page.failed) return;
  page.done = true;
  entries_[index] = std::move(entry);
  ++done_;
}

void chapter_state::sent(std::size_t index) {
  page_state& page = pages_.at(index);
  page.in_flight = true;
  page.needs_node = false;
  page.generation = generation_;
  page.upload = upload_;
}

bool chapter_state::landed(std::size_t index) {
  page_state& page = pages_.at(index);
  page.in_flight = false;
  return page.upload == upload_;
}

void chapter_state::saved(std::size_t index, storage::page_entry entry) {
  page_state& page = pages_.at(index);
  page.done = true;
  page.counted = true;
  entries_[index] = std::move(entry);
  ++done_;
}

void chapter_state::given_up(std::size_t index) {
  page_state& page = pages_.at(index);
  page.failed = true;
  ++failed_;
  if (reason_.empty()) {
    reason_ = "page " + std::to_string(index + 1) + ": " + page.reason +
              (page.record.attempts > 0
                   ? " (after " + std::to_string(page.record.attempts + 1) + " attempts)"
                   : "");
  }
}

void chapter_state::abandon_waiting(const std::string& reason) {
  if (reason_.empty()) reason_ = reason;
  for (auto& page : pages_) {
    if (!page.done && !page.failed && !page.in_flight) {
      page.failed = true;
      page.needs_node = false;
      ++failed_;
    }
  }
}

void chapter_state::release() {
  // Swapped out: assigning `{}` would only empty them and keep their buffers, a chapter's worth
  // for every chapter of the run.
  std::vector<page_state>{}.swap(pages_);
  std::vector<storage::page_entry>{}.swap(entries_);
}

}  // namespace comicfetch::download
