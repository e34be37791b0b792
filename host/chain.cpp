// Two streams one after the other: the first converts the input toward UTF-32BE into a
// buffer of its own, the second converts that buffer toward the output form.
#include "chain.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "pck_facts.h"

namespace icvhost {

namespace {

// Pieces of the first stage's output kept for placing the second stage's faults: more than
// the second stage ever holds back (the characters of a replacement text and one more).
constexpr size_t origins_kept = 64;

}  // namespace

// The first stage's sink: its UTF-32BE output, until the chain hands it on.
class Chain::Middle final : public Sink {
  public:
    bool write(const char *data, size_t size) override {
        buffer.insert(buffer.end(), data, data + size);
        return true;
    }
    std::vector<char> buffer;
};

// The second stage's listener: its faults, placed at the input bytes they came from.
class Chain::Relay final : public Listener {
  public:
    explicit Relay(Chain &chain) : chain_(chain) {}
    void fault(const Fault &f) override {
        if ((f.kind == FaultKind::failure && f.bytes == nullptr) || chain_.origins_.empty()) {
            chain_.listener_.fault(f);
            return;
        }
        auto o = std::upper_bound(chain_.origins_.begin(), chain_.origins_.end(), f.index,
                                  [](uint64_t i, const Origin &x) { return i < x.index; });
        if (o != chain_.origins_.begin())
            --o;
        Fault placed = f;
        placed.offset = o->offset;
        placed.index = o->input_index;
        placed.bytes = o->bytes.empty() ? nullptr : o->bytes.data();
        placed.length = o->bytes.size();
        placed.looks_like_bytes = false;
        chain_.listener_.fault(placed);
    }

  private:
    Chain &chain_;
};

std::unique_ptr<Chain> Chain::open(std::shared_ptr<Module> first, std::shared_ptr<Module> second,
                                   const StreamSettings &settings, Sink &sink,
                                   Listener &listener, std::string &error) {
    const bool hex = settings.flags & ICV_NON_IDENTICAL_REPLACE_HEX;
    std::unique_ptr<Chain> c(new Chain(listener, settings.strict || hex));
    if (hex && !c->probe_.open(second)) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    // The first stage takes the input's faults under the caller's policies; replacement text
    // is restored by the second, which writes the output's bytes.
    StreamSettings one = settings;
    one.to = OutputForm::utf32be;
    one.flags &= ~ICV_RESTORE_HEX_ANY;
    // A mark and line ends are the output's: the second stage writes them, once.
    one.byte_order_mark = false;
    one.line_end = LineEnd::keep;
    c->first_ = Stream::open(std::move(first), one, *c->middle_, listener, error);
    if (!c->first_)
        return nullptr;
    StreamSettings two = settings;
    two.from = InputForm::utf32be;
    two.stop_at_nul = false;  // the first stage ends the conversion there
    // A U+FEFF the first stage wrote is a character of the input, not a mark to skip.
    two.read_mark = false;
    c->second_ = Stream::open(std::move(second), two, sink, *c->relay_, error);
    if (!c->second_)
        return nullptr;
    return c;
}

Chain::Chain(Listener &listener, bool exact)
    : listener_(listener), exact_(exact), middle_(new Middle), relay_(new Relay(*this)) {}

Chain::~Chain() = default;

void Chain::begin() {
    first_->begin();
    second_->begin();
    origins_.clear();
    middle_->buffer.clear();
    pending_.clear();
    passed_ = offset_ = start_ = characters_ = 0;
    ok_ = true;
}

Losses Chain::losses() const {
    Losses l = first_->losses();
    const Losses &m = second_->losses();
    l.illegal += m.illegal;
    l.incomplete += m.incomplete;
    l.restored += m.restored;
    return l;
}

bool Chain::pass() {
    std::vector<char> &b = middle_->buffer;
    if (b.empty())
        return true;
    if (!probe_.empty() && exact_ &&
        probe_.next(reinterpret_cast<const unsigned char *>(b.data()), 0,
                    b.size() / unit_bytes) < b.size() / unit_bytes)
        as_text();
    origins_.push_back({passed_, start_, characters_, pending_});
    if (origins_.size() > origins_kept)
        origins_.pop_front();
    ++characters_;
    start_ = offset_;
    pending_.clear();
    passed_ += b.size() / unit_bytes;
    const bool fed = second_->feed(b.data(), b.size());
    b.clear();
    return fed;
}

void Chain::as_text() {
    std::vector<char> &b = middle_->buffer;
    b.clear();
    const auto put = [&](unsigned char c) {
        const char value[unit_bytes] = {0, 0, 0, static_cast<char>(c)};
        b.insert(b.end(), value, value + unit_bytes);
    };
    for (const unsigned char byte : pending_) {
        for (const unsigned char c : pck::non_identical_lead)
            put(c);
        put(static_cast<unsigned char>(pck::hex_digit(byte >> 4)));
        put(static_cast<unsigned char>(pck::hex_digit(byte & 0xF)));
    }
    ++texts_;
}

bool Chain::feed(const char *data, size_t size) {
    if (!ok_ || stopped())
        return ok_;
    if (exact_) {
        for (size_t i = 0; i < size && ok_ && !stopped(); ++i) {
            pending_.push_back(static_cast<unsigned char>(data[i]));
            ++offset_;
            ok_ = first_->feed(data + i, 1) && first_->flush() && pass();
        }
    } else {
        // A window at a time: its faults in the second stage are placed at the window.
        start_ = offset_;
        offset_ += size;
        ok_ = first_->feed(data, size) && first_->flush() && pass();
    }
    if (ok_ && stopped())
        ok_ = second_->end();
    return ok_;
}

bool Chain::end() {
    if (!ok_)
        return false;
    ok_ = first_->end() && first_->flush() && pass() && second_->end();
    return ok_;
}

// What the first stage converted before a failure is converted by the second too, as one
// stream hands on what it converted before its failure.
bool Chain::flush() {
    const bool passed = first_->flush() && pass();
    return second_->flush() && passed && ok_;
}

}  // namespace icvhost
