/*
 * Tracks which key each mouse button or finger holds, so a release reaches the key that was
 * pressed wherever the pointer is by then. Presses and releases go through pressedKeys_ to the
 * Command1 handlers, and lost releases are made up from the button state, the lifted fingers or
 * the real keyboard state.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"

#include <functional>
#include <vector>

namespace beluta
{

namespace
{
// Codes 1 to 255 name keys; 0 and codes out of range name none.
bool InSet(const KeySet& keys, std::int16_t code)
{
    // The range test must come first: bitset::test throws for 256 and above, and a negative code
    // would convert to a huge index.
    return code > 0 && code < 256 && keys.test(static_cast<std::size_t>(code));
}
} // namespace

void Instrument::PresserDown(
    Presser presser, std::int16_t index, std::int16_t button, std::int16_t shift, float x, float y)
{
    if (const auto held = pressedKeys_.find(presser); held != pressedKeys_.end()) {
        const std::int16_t before = held->second;
        pressedKeys_.erase(held);
        Command1_MouseUp(before, button, shift, x, y);
    }
    pressedKeys_[presser] = index;
    Command1_MouseDown(index, button, shift, x, y);
}

void Instrument::PresserUp(
    Presser presser, std::int16_t button, std::int16_t shift, float x, float y)
{
    const auto held = pressedKeys_.find(presser);
    if (held == pressedKeys_.end()) {
        return;
    }
    const std::int16_t index = held->second;
    // Erased before the handler runs, so HeldByPresser no longer counts this presser there.
    pressedKeys_.erase(held);
    Command1_MouseUp(index, button, shift, x, y);
}

void Instrument::MouseButtonsDown(Qt::MouseButtons buttons)
{
    ReleasePressers([buttons](const Presser& presser) {
        return presser.kind == Presser::Kind::MouseButton
            && !buttons.testFlag(static_cast<Qt::MouseButton>(presser.id));
    });
}

void Instrument::FingersLifted()
{
    ReleasePressers([](const Presser& presser) { return presser.kind == Presser::Kind::Finger; });
}

void Instrument::ReleasePressers(const std::function<bool(const Presser&)>& gone)
{
    // Collected first, because PresserUp erases from pressedKeys_ and would invalidate the loop's
    // iterator.
    std::vector<Presser> up;
    for (const auto& [presser, index] : pressedKeys_) {
        if (gone(presser)) {
            up.push_back(presser);
        }
    }
    for (const Presser& presser : up) {
        PresserUp(presser, 0, 0, 0, 0);
    }
}

bool Instrument::HeldByPresser(std::int16_t index) const
{
    // Several pressers can hold one key, so it stays held until the last lets go.
    for (const auto& [presser, key] : pressedKeys_) {
        if (key == index) {
            return true;
        }
    }
    return false;
}

void Instrument::ReconcileHeldKeys(const KeySet& down)
{
    for (std::int16_t i = 0; i < KeyCount; ++i) {
        const std::int16_t code = commdl.KeyCodes[i];
        // With code 90 in a held slot (-1), a clear bit 90 releases it unless a presser holds it.
        if (commdl.KeyHeld[i] == -1 && code != 0 && !InSet(down, code) && !HeldByPresser(i)) {
            ReleaseKey(i);
        }
    }
}

} // namespace beluta
