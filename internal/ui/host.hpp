// The frame cycle without a window: input in, layout, areas out. The window
// wraps one of these; tests and benchmarks use it directly.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "ui/input.hpp"
#include "ui/layout.hpp"
#include "ui/ops.hpp"
#include "ui/text.hpp"

namespace mw::ui {

class Host {
 public:
  Host(Fonts* fonts, Metric metric) : fonts_(fonts), metric_(metric) {}

  // Starts a frame of the given size: routes the events and returns the
  // context to lay the whole window out on.
  Context Begin(Point size, std::span<const InputEvent> events, Clock::time_point now);
  // Ends the frame: replays the ops for the next frame's input areas and
  // drops a focus whose holder was not laid out (or only disabled).
  void End();

  Ops& ops() { return ops_; }
  const Ops& ops() const { return ops_; }
  Fonts& fonts() { return *fonts_; }
  Router& router() { return router_; }
  const Router& router() const { return router_; }
  Metric metric() const { return metric_; }
  Point Size() const { return size_; }
  Clock::time_point Now() const { return now_; }

  void RedrawAt(Clock::time_point t) {
    if (!wake_ || t < *wake_) wake_ = t;
  }
  // The earliest frame a widget asked for during the last frame.
  std::optional<Clock::time_point> NextFrame() const { return wake_; }

  // What the last frame put on screen, in window pixels.
  std::vector<DumpItem> Dump() const;

 private:
  Fonts* fonts_;
  Metric metric_;
  Ops ops_;
  Router router_;
  Point size_;
  Clock::time_point now_{};
  std::optional<Clock::time_point> wake_;
};

}  // namespace mw::ui
