// LoginQueue: the logins waiting for a worker, in arrival order, and the decision which may
// wait at all: one is let in while the queue has room and neither its source nor its user name
// already has its share of the queue (a quarter of it, at least one), so that one address or
// one name cannot keep everyone else out. No I/O, no lock: its owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::server {

template <typename Item>
class LoginQueue {
 public:
  explicit LoginQueue(std::size_t capacity) : capacity_(capacity), share_(std::max<std::size_t>(1, capacity / 4)) {}

  // How many waiting logins one source or one user name may have.
  std::size_t Share() const { return share_; }
  std::size_t Size() const { return queue_.size(); }
  bool Empty() const { return queue_.empty(); }

  // Queues item for source and user; false (busy) when the queue is full or either has its
  // share already.
  bool Push(Item item, std::string_view source, std::string_view user) {
    if (queue_.size() >= capacity_ || Held(by_source_, source) >= share_ || Held(by_user_, user) >= share_) {
      return false;
    }
    ++Count(by_source_, source);
    ++Count(by_user_, user);
    queue_.push_back(Waiting{std::move(item), std::string(source), std::string(user)});
    return true;
  }
  // The login that has waited longest, which leaves the queue.
  std::optional<Item> Pop() {
    if (queue_.empty()) return std::nullopt;
    Waiting front = std::move(queue_.front());
    queue_.pop_front();
    Left(front);
    return std::move(front.item);
  }
  // Takes item out where it waits (its waiter gave up); false when it is no longer there.
  bool Remove(const Item& item) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.item == item; });
    if (it == queue_.end()) return false;
    Left(*it);
    queue_.erase(it);
    return true;
  }
  // Empties the queue; what waited, oldest first.
  std::vector<Item> Clear() {
    std::vector<Item> items;
    items.reserve(queue_.size());
    for (Waiting& w : queue_) items.push_back(std::move(w.item));
    queue_.clear();
    by_source_.clear();
    by_user_.clear();
    return items;
  }

 private:
  using Tally = std::map<std::string, std::size_t, std::less<>>;
  struct Waiting {
    Item item;
    std::string source;
    std::string user;
  };
  static std::size_t Held(const Tally& tally, std::string_view key) {
    auto it = tally.find(key);
    return it == tally.end() ? 0 : it->second;
  }
  static std::size_t& Count(Tally& tally, std::string_view key) {
    auto it = tally.find(key);
    if (it == tally.end()) it = tally.emplace(std::string(key), 0).first;
    return it->second;
  }
  static void Drop(Tally& tally, std::string_view key) {
    auto it = tally.find(key);
    if (it != tally.end() && --it->second == 0) tally.erase(it);
  }
  void Left(const Waiting& w) {
    Drop(by_source_, w.source);
    Drop(by_user_, w.user);
  }

  const std::size_t capacity_;
  const std::size_t share_;
  std::deque<Waiting> queue_;
  Tally by_source_;
  Tally by_user_;
};

}  // namespace vexlo::server
