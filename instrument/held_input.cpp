#include "commdl.h"
#include "constc.h"
#include "instrument.h"

#include <vector>

namespace beluta
{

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
    pressedKeys_.erase(held);
    Command1_MouseUp(index, button, shift, x, y);
}

void Instrument::MouseButtonsDown(Qt::MouseButtons buttons)
{
    std::vector<Presser> gone;
    for (const auto& [presser, index] : pressedKeys_) {
        if (presser.kind == Presser::Kind::MouseButton
            && !buttons.testFlag(static_cast<Qt::MouseButton>(presser.id))) {
            gone.push_back(presser);
        }
    }
    for (const Presser& presser : gone) {
        PresserUp(presser, 0, 0, 0, 0);
    }
}

void Instrument::FingersLifted()
{
    std::vector<Presser> gone;
    for (const auto& [presser, index] : pressedKeys_) {
        if (presser.kind == Presser::Kind::Finger) {
            gone.push_back(presser);
        }
    }
    for (const Presser& presser : gone) {
        PresserUp(presser, 0, 0, 0, 0);
    }
}

bool Instrument::HeldByPresser(std::int16_t index) const
{
    for (const auto& [presser, key] : pressedKeys_) {
        if (key == index) {
            return true;
        }
    }
    return false;
}

void Instrument::ReconcileHeldKeys(const KeySet& down, std::int16_t except)
{
    for (std::int16_t i = 0; i < KeyCount; ++i) {
        const std::int16_t code = commdl.KeyCodes[i];
        if (commdl.KeyHeld[i] == -1 && code != except && code > 0 && code < 256
            && !down.test(static_cast<std::size_t>(code)) && !HeldByPresser(i)) {
            ReleaseKey(i);
        }
    }
}

void Instrument::FocusArrived(const KeySet& down)
{
    ReconcileHeldKeys(down);
    downOnArrival_ = down;
    for (std::int16_t i = 0; i < KeyCount; ++i) {
        const std::int16_t code = commdl.KeyCodes[i];
        if (commdl.KeyHeld[i] == -1 && code > 0 && code < 256) {
            downOnArrival_.reset(static_cast<std::size_t>(code));
        }
    }
}

void Instrument::KeyPressed(std::int16_t keyCode, std::int16_t shift)
{
    if (keyCode > 0 && keyCode < 256 && downOnArrival_.test(static_cast<std::size_t>(keyCode))) {
        return;
    }
    Form_KeyDown(keyCode, shift);
}

void Instrument::KeyReleased(std::int16_t keyCode, std::int16_t shift)
{
    if (keyCode > 0 && keyCode < 256) {
        downOnArrival_.reset(static_cast<std::size_t>(keyCode));
    }
    Form_KeyUp(keyCode, shift);
}

bool Instrument::KeyCodeHeld(std::int16_t keyCode) const
{
    return ScanKeySlot(keyCode, -1) >= 0;
}

} // namespace beluta
