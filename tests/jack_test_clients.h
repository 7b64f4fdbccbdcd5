#pragma once

// Small JACK clients of a test's own: a MIDI sender and an audio meter.

#include "midi/message_queue.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace beluta::testing
{

/// A JACK client with one MIDI output port "out" that writes the messages it is given, in order,
/// as fast as the server's buffers take them.
class JackMidiSender
{
public:
    explicit JackMidiSender(const char* name)
    {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (client_ == nullptr) {
            return;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, process, this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            close();
        }
    }
    ~JackMidiSender() { close(); }
    JackMidiSender(const JackMidiSender&) = delete;
    JackMidiSender& operator=(const JackMidiSender&) = delete;

    bool ok() const { return client_ != nullptr; }
    std::string portName() const { return jack_port_name(port_); }
    /// Connects the port and returns once the server routes it (a few cycles later), so that
    /// the next message sent arrives.
    bool connectTo(const std::string& destination)
    {
        if (jack_connect(client_, jack_port_name(port_), destination.c_str()) != 0) {
            return false;
        }
        const unsigned start = cycles_.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cycles_.load() < start + 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return cycles_.load() >= start + 4;
    }
    /// Queues one channel message, status first; false when the sender's own queue is full.
    bool send(int status, int data1, int data2 = 0)
    {
        const bool pushed = queue_.push(static_cast<std::uint32_t>(status)
            | static_cast<std::uint32_t>(data1) << 8 | static_cast<std::uint32_t>(data2) << 16);
        if (pushed) {
            queued_.fetch_add(1);
        }
        return pushed;
    }
    /// Whether a client of that name is on the server now.
    bool clientExists(const char* name) const
    {
        char* uuid = jack_get_uuid_for_client_name(client_, name);
        jack_free(uuid);
        return uuid != nullptr;
    }
    /// Whether every queued message has gone out.
    bool sentAll() const { return written_.load() == queued_.load(); }
    /// The client leaves the server, as a program that quits does.
    void close()
    {
        if (client_ != nullptr) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }

private:
    static int process(jack_nframes_t frames, void* data)
    {
        auto& self = *static_cast<JackMidiSender*>(data);
        self.cycles_.fetch_add(1);
        void* buffer = jack_port_get_buffer(self.port_, frames);
        jack_midi_clear_buffer(buffer);
        for (;;) {
            if (!self.carry_) {
                std::uint32_t message = 0;
                if (!self.queue_.pop(message)) {
                    break;
                }
                self.carry_ = message;
            }
            const std::uint32_t message = *self.carry_;
            const unsigned char status = message & 0xFFu;
            const bool twoBytes = (status & 0xF0u) == 0xC0u || (status & 0xF0u) == 0xD0u;
            const unsigned char bytes[3] = { status, static_cast<unsigned char>(message >> 8),
                static_cast<unsigned char>(message >> 16) };
            if (jack_midi_max_event_size(buffer) < 3
                || jack_midi_event_write(buffer, frames - 1, bytes, twoBytes ? 2 : 3) != 0) {
                break; // the buffer is full: the rest goes next cycle
            }
            self.carry_.reset();
            self.written_.fetch_add(1);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    MessageQueue<65536> queue_;
    std::optional<std::uint32_t> carry_;
    std::atomic<std::size_t> queued_ = 0;
    std::atomic<std::size_t> written_ = 0;
    std::atomic<unsigned> cycles_ = 0;
};

/// A JACK client with one audio input port "in" that keeps the loudest sample since the last
/// reset.
class JackAudioMeter
{
public:
    explicit JackAudioMeter(const char* name)
    {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (client_ == nullptr) {
            return;
        }
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, process, this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~JackAudioMeter()
    {
        if (client_ != nullptr) {
            jack_client_close(client_);
        }
    }
    JackAudioMeter(const JackAudioMeter&) = delete;
    JackAudioMeter& operator=(const JackAudioMeter&) = delete;

    bool ok() const { return client_ != nullptr; }
    bool connectFrom(const std::string& source)
    {
        return jack_connect(client_, source.c_str(), jack_port_name(port_)) == 0;
    }
    /// The full names of the server's audio output ports whose names end in suffix.
    std::vector<std::string> outputPorts(const std::string& suffix) const
    {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(
            client_, (suffix + "$").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            names.emplace_back(*p);
        }
        jack_free(static_cast<void*>(ports));
        return names;
    }
    float peak() const { return peak_.load(); }
    /// Cycles processed since the client started.
    unsigned cycles() const { return cycles_.load(); }
    void reset() { peak_.store(0.0F); }

private:
    static int process(jack_nframes_t frames, void* data)
    {
        auto& self = *static_cast<JackAudioMeter*>(data);
        const auto* samples = static_cast<const float*>(jack_port_get_buffer(self.port_, frames));
        float loudest = self.peak_.load();
        for (jack_nframes_t i = 0; i < frames; ++i) {
            loudest = std::max(loudest, std::fabs(samples[i]));
        }
        self.peak_.store(loudest);
        self.cycles_.fetch_add(1);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<float> peak_ = 0.0F;
    std::atomic<unsigned> cycles_ = 0;
};

} // namespace beluta::testing
