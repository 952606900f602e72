#pragma once
// The application's shared state: one instance per type, installed once and
// reachable from every command, task and hook (the "application handle").
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>

namespace ravlek::bridge::ui {

class StateRegistry {
 public:
  // Installs the one instance of T. A second instance of a type already
  // present is a start-up fault: it throws, naming the type.
  template <class T>
  void manage(std::shared_ptr<T> value, const char* type_name) {
    std::lock_guard lock(mutex_);
    if (!values_.emplace(std::type_index(typeid(T)), std::move(value)).second)
      throw std::logic_error(std::string("state already managed: ") + type_name);
  }
  // The instance of T, or null when none was installed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace ravlek::bridge::ui
