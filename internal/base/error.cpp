/*
 * Represents an error as a shared immutable node and searches its tree of causes. A null node
 * pointer means success, so code reached from an empty error checks the pointer before reading the
 * node. Adding a kind or payload builds a new node, leaving other holders of the old one
 * unaffected. Both identity tests search the flattened list from chain().
 */
#include "base/error.hpp"

namespace mw::base {

namespace {
const std::string kEmpty;
}

Error::Error(const ErrorKind& kind)
    : node_(std::make_shared<const Node>(Node{std::string(kind.text), &kind, {}, {}})) {}

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, {}})); }

Error Error::Make(std::string text, const ErrorKind* kind, std::vector<Error> causes) {
  // Copies the filter of Join for direct callers: a success in the list is no cause.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{std::move(text), kind, std::move(causes), {}}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const ErrorKind* Error::Kind() const { return node_ ? node_->kind : nullptr; }

std::span<const Error> Error::Causes() const {
  if (!node_) return {};
  return node_->causes;
}

std::vector<const Error*> Error::chain() const {
  // Depth first, this node first; a join's causes in order.
  std::vector<const Error*> out;
  // The pointers refer to this object and to cause vectors inside its nodes, so they are valid
  // only while this error lives.
  std::vector<const Error*> stack;
  if (node_) stack.push_back(this);
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    out.push_back(e);
    const auto& cs = e->node_->causes;
    // Pushed in reverse because the stack pops the last entry first: causes A, B are visited as A,
    // everything below A, then B.
    for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
      if (it->node_) stack.push_back(&*it);
    }
  }
  return out;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e : chain()) {
    if (e->node_->kind == &kind) return true;
  }
  return false;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Error* e : chain()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error Error::WithKind(const ErrorKind& kind) const {
  if (!node_) return Error(kind);
  return Error(std::make_shared<const Node>(Node{node_->text, &kind, node_->causes, node_->payload}));
}

Error Error::withPayload(std::any payload) const {
  // Success has no node to carry a payload, so it stays success and the payload is dropped.
  if (!node_) return {};
  return Error(std::make_shared<const Node>(Node{node_->text, node_->kind, node_->causes, std::move(payload)}));
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  // Returning the survivor itself keeps its node, kind and payload.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (const Error& e : kept) {
    if (!text.empty()) text += "; ";
    text += e.Text();
  }
  return Error::Make(std::move(text), nullptr, std::move(kept));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::span<const Error>(errs.begin(), errs.size())); }

}  // namespace mw::base
