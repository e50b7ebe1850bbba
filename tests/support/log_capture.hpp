#pragma once
// Collects the entries the process-wide logger emits while the object lives, in place of every
// other hook, with the console silenced.

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace vpnombrix::testing {

class LogCapture {
 public:
  LogCapture() : hook_(std::make_shared<Hook>()) {
    logger::ClearHooks();
    logger::SetLevel(logger::Level::Debug);
    logger::SetOutput(nullptr);
    logger::AddHook(hook_);
  }
  ~LogCapture() {
    logger::ClearHooks();
    logger::SetOutput(stderr);
  }

  std::vector<logger::Entry> Entries() const {
    std::lock_guard lock(hook_->mutex);
    return hook_->entries;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& e : Entries()) messages.push_back(e.message);
    return messages;
  }
  // The entries with this message.
  std::vector<logger::Entry> With(const std::string& message) const {
    std::vector<logger::Entry> out;
    for (const auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // A field's plain text, or "<missing>".
  static std::string FieldText(const logger::Entry& e, const std::string& name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return f.value.PlainText();
    }
    return "<missing>";
  }

 private:
  struct Hook : logger::Hook {
    std::vector<logger::Level> Levels() const override {
      return {logger::Level::Panic,   logger::Level::Fatal, logger::Level::Error,
              logger::Level::Warning, logger::Level::Info,  logger::Level::Debug};
    }
    void Fire(const logger::Entry& entry) override {
      std::lock_guard lock(mutex);
      entries.push_back(entry);
    }
    mutable std::mutex mutex;
    std::vector<logger::Entry> entries;
  };
  std::shared_ptr<Hook> hook_;
};

}  // namespace vpnombrix::testing
