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

// The shortest stretch the replica converts at once; shorter ones go a byte at a time.
constexpr size_t shortest_stretch = 32;
// The most --strict hands the first stage at once.
constexpr size_t strict_piece = 64 * 1024;

uint32_t value_at(const std::vector<char> &b, size_t i) {
    const auto *p = reinterpret_cast<const unsigned char *>(b.data()) + unit_bytes * i;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The first stretch to try of the `left` bytes ahead, whose output must hold at most `room`
// values: as many bytes as give that many at the window's rate (`bytes` gave `values`), a
// little less, so that it mostly fits at once, and what remains shrinks by as much each time.
size_t first_step(size_t left, uint64_t room, size_t bytes, size_t values) {
    if (values == 0 || room >= values)
        return left;
    const uint64_t guess = room * bytes / values * 7 / 8;
    return static_cast<size_t>(std::min<uint64_t>(left, std::max<uint64_t>(shortest_stretch, guess)));
}

Losses minus(const Losses &a, const Losses &b) {
    return {a.illegal - b.illegal, a.incomplete - b.incomplete, a.restored - b.restored};
}

void add(Losses &to, const Losses &l) {
    to.illegal += l.illegal;
    to.incomplete += l.incomplete;
    to.restored += l.restored;
}

}  // namespace

// The first stage's listener: tells its faults, or, while a window goes through whole, keeps
// them (with their bytes) until it is known where a byte-wise conversion would tell them.
class Chain::Hold final : public Listener {
  public:
    explicit Hold(Listener &to) : to_(to) {}
    void fault(const Fault &f) override {
        if (!keeping) {
            to_.fault(f);
            return;
        }
        kept.push_back({f, f.bytes == nullptr, f.bytes ? std::vector<unsigned char>(
                                                               f.bytes, f.bytes + f.length)
                                                         : std::vector<unsigned char>{}});
    }
    void tell(size_t k) {
        Fault f = kept[k].fault;
        f.bytes = kept[k].no_bytes ? nullptr : kept[k].bytes.data();
        to_.fault(f);
    }
    struct Kept {
        Fault fault;
        bool no_bytes;
        std::vector<unsigned char> bytes;
    };
    bool keeping = false;
    std::vector<Kept> kept;

  private:
    Listener &to_;
};

// The replica's listener: the first stage's own faults are told, so the replica's are only
// counted, to know after which byte each comes.
class Chain::Count final : public Listener {
  public:
    void fault(const Fault &) override { ++told; }
    size_t told = 0;
};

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
        if (deferring && !(f.kind == FaultKind::failure && f.bytes == nullptr)) {
            deferred.push_back(f);
            deferred.back().bytes = nullptr;
            return;
        }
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
    // While a window's output goes on whole: its faults, placed once it is known where.
    bool deferring = false;
    std::vector<Fault> deferred;

  private:
    Chain &chain_;
};

std::unique_ptr<Chain> Chain::open(std::shared_ptr<Module> first, std::shared_ptr<Module> second,
                                   const StreamSettings &settings, Sink &sink,
                                   Listener &listener, std::string &error,
                                   size_t exact_start) {
    const bool hex = settings.flags & ICV_NON_IDENTICAL_REPLACE_HEX;
    std::unique_ptr<Chain> c(new Chain(listener, settings.strict || hex));
    if (hex && !c->probe_.open(second)) {
        error = std::string("cannot open a conversion handle: ") + strerror(errno);
        return nullptr;
    }
    c->windows_ = (settings.strict || hex) && exact_start != every_byte;
    c->iso_ = settings.from == InputForm::iso2022jp;
    c->exact_start_ = exact_start;
    c->euc_output_ = settings.to == OutputForm::euc;
    c->replacement_ = settings.to == OutputForm::sjis || settings.to == OutputForm::wide
                          ? 0x003F   // "?"
                          : 0x3013;  // GETA MARK
    c->second_module_ = second;
    // The first stage takes the input's faults under the caller's policies; replacement text
    // is restored by the second, which writes the output's bytes.
    StreamSettings one = settings;
    one.to = OutputForm::utf32be;
    one.flags &= ~ICV_RESTORE_HEX_ANY;
    // A mark and line ends are the output's: the second stage writes them, once.
    one.byte_order_mark = false;
    one.line_end = LineEnd::keep;
    c->first_module_ = first;
    c->first_settings_ = one;
    c->first_ = Stream::open(std::move(first), one, *c->middle_, *c->hold_, error);
    if (!c->first_)
        return nullptr;
    c->live_ = c->first_.get();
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
    : listener_(listener), exact_(exact), middle_(new Middle), relay_(new Relay(*this)),
      hold_(new Hold(listener)), count_(new Count) {}

Chain::~Chain() = default;

void Chain::begin(bool fixed) {
    // The first stage may have gone through a NUL after the character that ended the
    // conversion with failure: the conversion had not stopped there.
    if (!stopped_ && first_->stopped())
        first_->resume();
    first_->begin(fixed);
    second_->begin();
    origins_.clear();
    middle_->buffer.clear();
    pending_.clear();
    passed_ = offset_ = start_ = characters_ = 0;
    ok_ = true;
    stopped_ = first_->stopped();
    fed_ = 0;
    bytewise_ = false;
    tail_.clear();
    designated_ = false;
    memset(last3_, 0, sizeof last3_);
    live_ = first_.get();
}

Losses Chain::losses() const {
    Losses l = minus(first_->losses(), overrun_);
    const Losses &m = second_->losses();
    l.illegal += m.illegal;
    l.incomplete += m.incomplete;
    l.restored += m.restored;
    return l;
}

// U+FFFD between the stages is the first stage's replacement for a character it lost (no
// Japanese form has a character U+FFFD), counted and told there. It goes on as the
// character the output form's module writes for what it lacks ("?" toward PCK, the GETA
// MARK toward the EUC-JP family), which the output form has: the second stage writes the
// same replacement without counting the loss again, telling it again or giving it to a
// policy for characters without identical counterpart that the first stage's loss is not.
void Chain::mark_replacements() {
    std::vector<char> &b = middle_->buffer;
    // Found by their last byte, which few values of Japanese text share.
    char *const start = b.data(), *const end = start + b.size();
    for (char *p = start; p < end;) {
        auto *last = static_cast<char *>(memchr(p, 0xFD, static_cast<size_t>(end - p)));
        if (last == nullptr)
            break;
        p = last + 1;
        const size_t at = static_cast<size_t>(last - start);
        if (at % unit_bytes != unit_bytes - 1 || last[-1] != static_cast<char>(0xFF) ||
            last[-2] != 0 || last[-3] != 0)
            continue;
        last[-1] = static_cast<char>(replacement_ >> 8);
        last[0] = static_cast<char>(replacement_ & 0xFF);
    }
}

bool Chain::pass() {
    std::vector<char> &b = middle_->buffer;
    if (b.empty())
        return true;
    mark_replacements();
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
    if (windows_ && !bytewise_) {
        const size_t start = fed_ < exact_start_ ? std::min<uint64_t>(size, exact_start_ - fed_) : 0;
        feed_bytes(data, start);
        // In pieces: what the first stage converts past a refused value, and what the
        // replica converts again, is at most a piece.
        size_t at = start;
        while (ok_ && !stopped_ && !bytewise_ && at < size) {
            const size_t n = std::min(size - at, strict_piece);
            feed_window(data + at, n);
            at += n;
        }
        if (bytewise_)
            feed_bytes(data + at, size - at);
    } else if (exact_) {
        feed_bytes(data, size);
    } else {
        // A window at a time: its faults in the second stage are placed at the window.
        start_ = offset_;
        offset_ += size;
        ok_ = first_->feed(data, size) && first_->flush() && pass();
        stopped_ = first_->stopped();
    }
    if (ok_ && stopped())
        ok_ = second_->end();
    return ok_;
}

void Chain::feed_bytes(const char *data, size_t size) {
    for (size_t i = 0; i < size && ok_ && !stopped_; ++i) {
        pending_.push_back(static_cast<unsigned char>(data[i]));
        ++offset_;
        ++fed_;
        ok_ = first_->feed(data + i, 1) && first_->flush() && pass();
        stopped_ = first_->stopped();
        if (windows_) {
            keep_tail(reinterpret_cast<const unsigned char *>(data + i), 1);
            note_designations(reinterpret_cast<const unsigned char *>(data + i), 1);
        }
    }
}

namespace {

constexpr unsigned char escape = 0x1B;

// ESC ( B, ESC ( J, ESC $ @ or ESC $ B: a sequence that designates a set.
bool designates(const unsigned char *p) {
    return p[0] == escape && ((p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) ||
                              (p[1] == '$' && (p[2] == '@' || p[2] == 'B')));
}

}  // namespace

void Chain::note_designations(const unsigned char *bytes, size_t size) {
    if (!iso_)
        return;
    for (size_t i = 0; i < size; ++i) {
        last3_[0] = last3_[1];
        last3_[1] = last3_[2];
        last3_[2] = bytes[i];
        if (last3_[0] == escape && designates(last3_)) {
            memcpy(designation_, last3_, sizeof designation_);
            designated_ = true;
        }
    }
}

// The replica begins again, in the state the first stage was in after span[0, at - held),
// and is fed the `held` bytes before `at`.
void Chain::start_replica(Stream &r, const std::vector<unsigned char> &span, size_t at,
                          size_t held) {
    r.begin();
    const size_t upto = at - held;
    if (iso_) {
        const unsigned char *found = designated_ ? designation_ : nullptr;
        for (size_t i = upto; i >= 3; --i)
            if (span[i - 3] == escape && designates(span.data() + i - 3)) {
                found = span.data() + i - 3;
                break;
            }
        if (found != nullptr)
            r.feed(reinterpret_cast<const char *>(found), 3);
    }
    r.feed(reinterpret_cast<const char *>(span.data() + upto), held);
}

// Of `size` bytes that were converted with `held` of them left undecided, those after the
// last character that gave output: the held ones, and the escape sequences before them.
size_t Chain::unspent(const unsigned char *bytes, size_t size, size_t held) const {
    held = std::min(held, size);
    if (iso_)
        while (held + 3 <= size && designates(bytes + size - held - 3))
            held += 3;
    return held;
}

// The first stage's held bytes, after `size` more were fed: the last of those fed.
void Chain::keep_tail(const unsigned char *bytes, size_t size) {
    const size_t held = first_->held();
    if (held > tail_.size() + size) {
        bytewise_ = true;  // not the window's own bytes: the rest of the input byte-wise
        return;
    }
    if (held <= size) {
        tail_.assign(bytes + size - held, bytes + size);
    } else {
        tail_.insert(tail_.end(), bytes, bytes + size);
        tail_.erase(tail_.begin(), tail_.end() - static_cast<long>(held));
    }
}

// The first value of `values` from `from` on that the second stage may refuse, or their
// count: one without identical counterpart in the output form, one that is no scalar value,
// or U+008E and U+008F toward EUC-JP bytes.
size_t Chain::suspect(const std::vector<char> &values, size_t from) const {
    const size_t count = values.size() / unit_bytes;
    size_t odd = from;
    for (; odd < count; ++odd) {
        const uint32_t v = value_at(values, odd);
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || (euc_output_ && (v == 0x8E || v == 0x8F)))
            break;
    }
    return const_cast<ValueProbe &>(clean_).next(
        reinterpret_cast<const unsigned char *>(values.data()), from, odd);
}

// The first stage's output in the middle, of a stretch of input it converted without a
// fault, goes on: each value is then one input character's, which a byte-wise conversion
// hands on as it appears; the bytes after the last one's are the `held` ones.
bool Chain::pass_clean(const unsigned char *bytes, size_t size, size_t held) {
    std::vector<char> &b = middle_->buffer;
    if (b.empty()) {
        pending_.insert(pending_.end(), bytes, bytes + size);
        return true;
    }
    mark_replacements();
    const size_t values = b.size() / unit_bytes;
    // Nothing the second stage tells lies in the stretch; its start stands for it.
    origins_.push_back({passed_, start_, characters_, {}});
    if (origins_.size() > origins_kept)
        origins_.pop_front();
    characters_ += values;
    passed_ += values;
    held = unspent(bytes, size, held);
    pending_.assign(bytes + size - held, bytes + size);
    start_ = offset_ - held;
    const bool fed = second_->feed(b.data(), b.size());
    b.clear();
    return fed;
}

void Chain::feed_window(const char *data, size_t size) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    const Losses losses_before = first_->losses();
    const uint64_t non_identical_before = first_->non_identical();
    hold_->kept.clear();
    hold_->keeping = true;
    const bool fed = first_->feed(data, size);
    first_->flush();
    hold_->keeping = false;
    std::vector<char> &m = middle_->buffer;
    // Under --non-identical=hex a value the output form lacks becomes the text of its input
    // bytes, which only the byte-wise conversion finds: the window is converted again.
    bool lacking = false;
    if (!probe_.empty() && !m.empty()) {
        mark_replacements();
        lacking = probe_.next(reinterpret_cast<const unsigned char *>(m.data()), 0,
                              m.size() / unit_bytes) < m.size() / unit_bytes;
    }
    if (fed && hold_->kept.empty() && !first_->stopped() && !lacking &&
        first_->held() <= tail_.size() + size) {
        // No fault in the first stage: the output goes on whole, and what the second stage
        // tells of it is placed afterwards.
        const Piece before{passed_, start_, characters_, offset_, pending_};
        std::vector<unsigned char> span;
        offset_ += size;
        fed_ += size;
        relay_->deferring = true;
        relay_->deferred.clear();
        ok_ = pass_clean(bytes, size, first_->held());
        relay_->deferring = false;
        if (!relay_->deferred.empty()) {
            span = tail_;
            span.insert(span.end(), bytes, bytes + size);
        }
        const size_t from = tail_.size();
        keep_tail(bytes, size);
        if (!relay_->deferred.empty())
            place(span, from, before, non_identical_before);
        note_designations(bytes, size);
        return;
    }
    // Converted again from the bytes held at the window's start.
    std::vector<char> values;
    values.swap(m);
    std::vector<unsigned char> span(tail_);
    span.insert(span.end(), bytes, bytes + size);
    const size_t from = tail_.size();
    if (!replica_ || clean_.empty()) {
        std::string error;
        if (!replica_)
            replica_ = Stream::open(first_module_, first_settings_, *middle_, *count_, error);
        if (!replica_ || !clean_.open(second_module_)) {
            // No handle for a replica: what the window held is told as it came, placed at
            // the window (the place a conversion a window at a time gives).
            for (size_t k = 0; k < hold_->kept.size(); ++k)
                hold_->tell(k);
            values.swap(m);
            start_ = offset_;
            offset_ += size;
            fed_ += size;
            ok_ = fed && pass();
            stopped_ = first_->stopped();
            bytewise_ = true;
            note_designations(bytes, size);
            return;
        }
    }
    replay(span, from, values);
    note_designations(bytes, size);
    // The first stage went through the whole window; what it counted past the place where
    // the byte-wise conversion stopped is not counted.
    if (!ok_ || stopped_) {
        const Losses whole = minus(first_->losses(), losses_before);
        add(overrun_, minus(whole, replayed_losses_));
        overrun_non_identical_ +=
            (first_->non_identical() - non_identical_before) - replayed_non_identical_;
    }
}

// The window (`span` from `from` on, after the bytes the first stage held at its start) is
// converted by the replica as a byte at a time would: `values`, the first stage's output of
// the window, says where the second stage may refuse a value, and the faults the first stage
// kept say where they lie; the stretches between go through at once.
void Chain::replay(const std::vector<unsigned char> &span, size_t from,
                   const std::vector<char> &values) {
    Stream &r = *replica_;
    std::vector<char> &m = middle_->buffer;
    const auto back_to = [&](size_t pos, size_t held) {
        m.clear();
        start_replica(r, span, pos, held);
        m.clear();
    };
    back_to(from, from);
    const Losses losses_at = r.losses();
    const uint64_t non_identical_at = r.non_identical();
    Losses excess;
    uint64_t excess_non_identical = 0;
    const uint64_t base = offset_ - from;  // input offset of span[0]
    const size_t count = values.size() / unit_bytes;
    // A NUL that ends the conversion cannot be undone by going back: a byte at a time, when
    // the first stage, which went through the window, stopped in it.
    const bool stretches = !first_settings_.stop_at_nul || !first_->stopped();
    size_t next = 0;     // the next kept fault to tell
    size_t emitted = 0;  // values of the window the replica wrote
    size_t refused = suspect(values, 0);
    size_t pos = from;
    while (pos < span.size() && ok_ && !stopped_) {
        if (refused < emitted)
            refused = suspect(values, emitted);
        size_t bound = span.size();
        if (next < hold_->kept.size()) {
            const uint64_t at = hold_->kept[next].fault.offset;
            bound = at <= base + pos ? pos : static_cast<size_t>(std::min<uint64_t>(bound, at - base));
        }
        const size_t room = refused >= count ? every_byte : refused - emitted;
        bool went = false;
        for (size_t step = first_step(bound - pos, room, span.size() - from, count);
             stretches && step >= shortest_stretch && room > 0; step /= 2) {
            const size_t held = r.held();
            const Losses l = r.losses();
            const uint64_t n = r.non_identical();
            const size_t told = count_->told;
            const bool fine = r.feed(reinterpret_cast<const char *>(span.data() + pos), step) &&
                              r.flush();
            const size_t wrote = m.size() / unit_bytes;
            if (fine && count_->told == told && !r.stopped() && wrote <= room) {
                pos += step;
                offset_ += step;
                fed_ += step;
                emitted += wrote;
                ok_ = pass_clean(span.data() + pos - step, step, r.held());
                went = true;
                break;
            }
            add(excess, minus(r.losses(), l));
            excess_non_identical += r.non_identical() - n;
            count_->told = told;
            back_to(pos, held);
        }
        if (went)
            continue;
        // One byte, as the byte-wise conversion goes: the first stage's faults it brings are
        // told, then its output goes on.
        pending_.push_back(span[pos]);
        ++offset_;
        ++fed_;
        const size_t told = count_->told;
        const bool fine = r.feed(reinterpret_cast<const char *>(span.data() + pos), 1);
        ++pos;
        for (size_t k = told; k < count_->told && next < hold_->kept.size(); ++k)
            hold_->tell(next++);
        if (!fine) {
            ok_ = false;
            live_ = &r;  // its output before the failure goes on when the chain is flushed
            break;
        }
        r.flush();
        emitted += m.size() / unit_bytes;
        ok_ = pass();
        stopped_ = r.stopped();
    }
    replayed_losses_ = minus(minus(r.losses(), losses_at), excess);
    replayed_non_identical_ = r.non_identical() - non_identical_at - excess_non_identical;
    if (ok_ && !stopped_) {
        const size_t held = r.held();
        if (held != first_->held() || held > span.size())
            bytewise_ = true;
        else
            tail_.assign(span.end() - static_cast<long>(held), span.end());
    }
}

// The second stage's faults in a window that went on whole, placed where a byte-wise
// conversion places them: the replica converts the window again (into the middle, which it
// leaves empty) to find the input bytes whose output holds each value.
void Chain::place(const std::vector<unsigned char> &span, size_t from, const Piece &before,
                  uint64_t non_identical_before) {
    std::vector<Fault> faults;
    faults.swap(relay_->deferred);
    if (!replica_) {
        std::string error;
        replica_ = Stream::open(first_module_, first_settings_, *middle_, *count_, error);
    }
    std::vector<char> &m = middle_->buffer;
    m.clear();
    Piece at = before;
    Stream *r = replica_.get();
    const auto back_to = [&](size_t pos, size_t held) {
        start_replica(*r, span, pos, held);
        m.clear();
    };
    if (r)
        back_to(from, from);
    const uint64_t non_identical_at = r ? r->non_identical() : 0;
    uint64_t excess = 0;
    size_t pos = from;
    uint64_t values = 0;  // of the piece `at`, once it was found
    const size_t window_values = static_cast<size_t>(passed_ - before.index);
    for (const Fault &f : faults) {
        if (f.index < before.index || !r) {
            relay_->fault(f);  // an earlier value, held back by the second stage
            continue;
        }
        if (values > 0 && f.index >= at.index + values) {
            // Past the piece of the fault before: the next piece begins after it.
            at.index += values;
            ++at.characters;
            at.start = at.offset;
            at.pending.clear();
            values = 0;
        }
        while (values == 0 && pos < span.size()) {
            const uint64_t room = f.index - at.index;  // values before the fault's
            bool went = false;
            for (size_t step = first_step(span.size() - pos, room, span.size() - from, window_values);
                 step >= shortest_stretch && room > 0; step /= 2) {
                const size_t held = r->held();
                const uint64_t n = r->non_identical();
                const bool fine =
                    r->feed(reinterpret_cast<const char *>(span.data() + pos), step) && r->flush();
                const size_t wrote = m.size() / unit_bytes;
                m.clear();
                if (fine && !r->stopped() && wrote <= room) {
                    pos += step;
                    at.offset += step;
                    if (wrote > 0) {
                        const size_t h = unspent(span.data() + pos - step, step, r->held());
                        at.pending.assign(span.data() + pos - h, span.data() + pos);
                        at.start = at.offset - h;
                        at.characters += wrote;
                        at.index += wrote;
                    } else {
                        at.pending.insert(at.pending.end(), span.data() + pos - step,
                                          span.data() + pos);
                    }
                    went = true;
                    break;
                }
                excess += r->non_identical() - n;
                back_to(pos, held);
            }
            if (went)
                continue;
            at.pending.push_back(span[pos]);
            ++at.offset;
            r->feed(reinterpret_cast<const char *>(span.data() + pos), 1);
            ++pos;
            r->flush();
            const size_t wrote = m.size() / unit_bytes;
            m.clear();
            if (wrote == 0)
                continue;
            if (at.index + wrote > f.index) {
                values = wrote;
                break;
            }
            at.index += wrote;
            ++at.characters;
            at.start = at.offset;
            at.pending.clear();
        }
        Fault placed = f;
        placed.offset = at.start;
        placed.index = at.characters;
        placed.bytes = at.pending.empty() ? nullptr : at.pending.data();
        placed.length = at.pending.size();
        placed.looks_like_bytes = false;
        listener_.fault(placed);
    }
    if (!ok_ && r) {
        // The first stage went through the whole window; a byte-wise conversion stops at
        // the end of the refused value's bytes.
        overrun_non_identical_ += (first_->non_identical() - non_identical_before) -
                                  (r->non_identical() - non_identical_at - excess);
    }
}

bool Chain::end() {
    if (!ok_)
        return false;
    ok_ = first_->end() && first_->flush() && pass() && second_->end();
    if (ok_)
        stopped_ = first_->stopped();
    return ok_;
}

// What the first stage converted before a failure is converted by the second too, as one
// stream hands on what it converted before its failure.
bool Chain::flush() {
    const bool passed = live_->flush() && pass();
    return second_->flush() && passed && ok_;
}

}  // namespace icvhost
