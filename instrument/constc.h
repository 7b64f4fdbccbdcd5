#pragma once

// Constants of the keyboard instrument: colours, the computer-key map and the name lists.

#include <array>
#include <cstdint>
#include <string_view>

namespace beluta
{

/// A colour as 0xRRGGBB.
using Rgb = std::uint32_t;

inline constexpr Rgb ColourBlack = 0x000000;
inline constexpr Rgb ColourWhite = 0xFFFFFF;
inline constexpr Rgb ColourGreen = 0x00FF00;
inline constexpr Rgb ColourBlue = 0x0000FF;
inline constexpr Rgb ColourRed = 0xFF0000;
inline constexpr Rgb ColourCyan = 0x00FFFF;
/// The banner's and the track boxes' back and text, and the window buttons' and grid rows' grey.
inline constexpr Rgb ColourMaroon = 0x800000;
inline constexpr Rgb ColourOlive = 0xC0C000;
inline constexpr Rgb ColourDarkGrey = 0x404040;

inline constexpr int KeyCount = 36;
/// Slots 0 to 40 of the key tables are the ones scanned.
inline constexpr int ScannedSlots = 41;

/// Windows virtual-key code of the computer key that plays each key index.
inline constexpr std::array<std::int16_t, KeyCount> VirtualKeyMap = {
    90, 83, 88, 68, 67, 86, 71, 66, 72, 78, 74, 77, // Z S X D C V G B H N J M
    188, 76, 190, 187, 191, 226, // , L . ; / _
    49, 81, 50, 87, 51, 69, // 1 Q 2 W 3 E
    82, 53, 84, 54, 89, 85, 56, 73, 57, 79, 48, 80, // R 5 T 6 Y U 8 I 9 O 0 P
};

/// Names of the 128 General MIDI melodic programs, as the instrument label shows them.
inline constexpr std::array<std::string_view, 128> GeneralMidiProgramNames = {
    "Acoustic Grand Piano", "Bright Acoustic Piano", "Electric Grand Piano", "Honkey-tonk Piano",
    "Electric Piano1", "Electric Piano2", "Harpsichord", "Clavi", //
    "Celesta", "Glockenspiel", "Music Box", "Vibraphone", "Marinmba", "Xylophone", "Tubular Bells",
    "Dulcimer", //
    "Drawbar Organ", "Percussive Organ", "Rock Organ", "Church Organ", "Reed Organ", "Accordion",
    "Harmonica", "Tango Accordion", //
    "Acoustic Guitar(nylon)", "Acoustic Guitar(Steel)", "Electric Guitar(jazz)",
    "Electric Guitar(clean)", "Electric Guitar(Muted)", "Overdriven Guitar", "Distortion Guitar",
    "Guitar harmonics", //
    "Acoustic bass", "Electric bass(finger)", "Electric bass(pick)", "Fretless bass", "Slap Bass1",
    "Slap Bass2", "Synth Bass1", "Synth Bass2", //
    "Violin", "Viola", "Cello", "Contrabass", "Tremolo Strings", "Pizzicato Strings",
    "Orchestral Harp", "Timpani", //
    "String Emsemble1", "String Emsemble2", "Synth String1", "Synth String2", "choir Aahs",
    "voice Oohs", "Synth Vox", "Orchestra Hit", //
    "Trumpet", "Trombone", "Tuba", "Muted Trumpet", "French Horn", "Brass Section", "Synth Brass1",
    "Synth Brass2", //
    "Soprano Sax", "Alto Sax", "Tenor Sax", "Baritone Sax", "Oboe", "English Horn", "Bossoon",
    "Clarinet", //
    "Piccolo", "Flute", "Recorder", "Pan Flute", "Blown Bottle", "Shakuhachi", "Whistle",
    "Ocarina", //
    "Lead1 (square)", "Lead2(sawtooth", "Lead3 (calliope)", "Lead4 (chiff)", "Lead5 (charang)",
    "Lead6 (voice)", "Lead7 (fifths)", "Lead8 (bass + lead)", //
    "Pad1 (New age)", "Pad2 (warm)", "Pad3 (polysynth)", "Pad4 (choir)", "Pad5 (bowed)",
    "Pad6 (metallic)", "Pad7 (halo)", "Pad8 (sweep)", //
    "Fx1 (rain)", "Fx2 (soundtrack)", "Fx3 (crystal)", "Fx4 (atmosphere)", "Fx5 (brightness)",
    "Fx6 (goblins)", "Fx7 (echoes)", "Fx8 (sci - fi)", //
    "Sitar", "Banjo", "Shamisen", "Koto", "Kalimba", "Bag pipe", "Fiddle", "Shanai", //
    "Tinkle Bell", "Agogo", "Steel Drums", "Woodblock", "Taiko", "Melodic Tom", "Synth Drum",
    "Reverse Cymbal", //
    "Guitar Fret Noise", "Breath Noise", "Seashore", "Bird Tweet", "Telephone Ring", "Helicopter",
    "Applause", "Gunshot", //
};

/// Names of the twelve pitch classes, two characters each.
inline constexpr std::array<std::string_view, 12> PitchClassNames = {
    "C ",
    "C#",
    "D ",
    "D#",
    "E ",
    "F ",
    "F#",
    "G ",
    "G#",
    "A ",
    "A#",
    "B ",
};

/// Texts the instrument shows.
inline constexpr const char16_t* OpenFailureText = u"MIDIデバイスオープンに失敗しました";
inline constexpr const char16_t* ApplicationTitle = u"BELUTA";
inline constexpr const char16_t* PlayingCaption = u"えんそう中";
inline constexpr const char16_t* NotPlayingCaption = u"えんそうしてない";

} // namespace beluta
