/*
 * Each tick on the loop posts a read to the worker for every source not already being read, and
 * each result is posted back to the loop, where the entry's status and the pipeline are updated.
 * Entries are shared pointers, so a read under way keeps its source alive after set_sources drops
 * it.
 */
#include "listening/witness_poller.hpp"

#include <boost/asio/post.hpp>

#include "util/log.hpp"

namespace corvane::listening {

namespace asio = boost::asio;

WitnessPoller::WitnessPoller(asio::any_io_executor loop, asio::any_io_executor worker, std::weak_ptr<bool> alive,
                             Pipeline& pipeline, std::chrono::milliseconds period)
    : loop_(std::move(loop)), worker_(std::move(worker)), alive_(std::move(alive)), pipeline_(pipeline), period_(period), timer_(loop_) {}

void WitnessPoller::set_sources(std::vector<std::unique_ptr<witness::WitnessSource>> sources) {
  // Done while the entries still exist, as their names tell the pipeline which claims to forget.
  for (const auto& entry : entries_) pipeline_.forget_witness(entry->name);
  entries_.clear();
  for (auto& source : sources) {
    auto entry = std::make_shared<Entry>();
    entry->name = source->name();
    entry->label = source->label();
    entry->source = std::move(source);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty()) {
    timer_.cancel();
    return;
  }
  tick();
}

void WitnessPoller::schedule() {
  // One wait at a time: set_sources can tick while a wait is pending, and a second one would add
  // extra ticks.
  if (scheduled_ || entries_.empty()) return;
  scheduled_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([this, alive = alive_](const boost::system::error_code& error) {
    // Tested before any member is touched, since the poller may be gone by now.
    if (!alive.lock()) return;
    scheduled_ = false;
    if (!error) tick();
  });
}

void WitnessPoller::tick() {
  for (const auto& entry : entries_) {
    if (!entry->reading) read(entry);
  }
  schedule();
}

void WitnessPoller::read(const std::shared_ptr<Entry>& entry) {
  // Set and cleared on the loop, not on the worker, so it needs no lock.
  entry->reading = true;
  asio::post(worker_, [this, entry, loop = loop_, alive = alive_]() {
    witness::Reading reading;
    try {
      reading = entry->source->read();
    } catch (const std::exception& e) {
      // Sources report their own failures; anything else is a fault worth the log.
      util::app_log().error("A DJ program's witness could not be read", e);
      // The failure travels back as a reading like any other, so reports() can show it.
      reading.status.phase = witness::SourceStatus::Phase::failed;
      reading.status.problem = e.what();
    }
    asio::post(loop, [this, entry, alive, reading = std::move(reading)]() {
      if (!alive.lock()) return;
      entry->reading = false;
      // A source dropped while it was read: what it found is no longer wanted.
      if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) return;
      entry->status = reading.status;
      pipeline_.note_witness(entry->name, entry->label, reading.tracks);
    });
  });
}

std::vector<WitnessReport> WitnessPoller::reports() const {
  std::vector<WitnessReport> out;
  for (const auto& entry : entries_) out.push_back({entry->name, entry->label, entry->status});
  return out;
}

}  // namespace corvane::listening
