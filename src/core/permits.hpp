#pragma once
// A counting semaphore whose waiters are coroutines, served in the order
// they arrived. One permit makes it an asynchronous mutex.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace core {

class Permits {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(Permits* owner) : owner_(owner) {}
    Permits* owner_ = nullptr;
  };

  explicit Permits(std::size_t count);
  ~Permits();

  // Waits, without a time limit, until a permit is free; an empty permit once
  // the semaphore has been closed.
  boost::asio::awaitable<Permit> acquire();
  // Wakes every waiter with an empty permit.
  void close();
  std::size_t in_use() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  void release();
};

}  // namespace core
