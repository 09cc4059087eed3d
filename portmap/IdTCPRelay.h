#pragma once
// One connection of the event-driven serving, from its acceptance to its end:
// the context, both sockets, the bytes not yet sent, the deadlines. Lives on
// the loop it was placed on; everything it does runs on that loop's thread,
// so it needs no lock. Internal to the event serving.
//
// Its work is spread by job: IdTCPRelay.cpp starts, connects, passes ends of
// stream on and ends; IdTCPRelayLookup.cpp finds the mapped host's address;
// the reading and writing of bytes is the system's own (IdTCPRelayLinux.cpp,
// and IdTCPRelaySplice.cpp for bytes no handler sees; IdTCPRelayWindows.cpp).

#include "portmap/IdConnectAttempts.h"
#include "portmap/IdDeadlineSweep.h"
#include "portmap/IdTCPEventServer.h"

#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

class TIdRelayPipe;

class TIdTCPRelay : public std::enable_shared_from_this<TIdTCPRelay> {
public:
    using TClock = std::chrono::steady_clock;

    // AClient holds the descriptor the context's connection has adopted; the
    // relay takes it unless this raises.
    TIdTCPRelay(TIdEventServing& AServing, std::size_t ALoop, std::unique_ptr<TIdContext> AContext,
                TIdAcceptedSocket&& AClient);
    ~TIdTCPRelay();

    TIdEventLoop& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    // In the serving's set of live relays, under its lock: the relay holds
    // itself there, linked to its neighbours, until it has ended.
    std::shared_ptr<TIdTCPRelay> Self;
    TIdTCPRelay* SetPrevious = nullptr;
    TIdTCPRelay* SetNext = nullptr;

    // Loop thread: the connection's whole life from here on.
    void Start();
    // Loop thread: deactivation ends the connection.
    void Stop();
    // Loop thread, at the sweep's tick: ends the connection when its deadline
    // has passed.
    void CheckDeadline(TClock::time_point ANow);

private:
    // One end of the relay: its socket, and the bytes for it that its socket
    // has not taken yet.
    struct TSide final : TIdLoopWatcher {
        explicit TSide(TIdTCPRelay& ARelay);
        ~TSide();
        // What the loop reports of the socket (Linux).
        void Ready(std::uint32_t AEvents) override;
#ifndef _WIN32
        // What the loop's ring reports of its own operations (Linux).
        void Sent(int AError) override;
        void Connected(int AError) override;
#endif
        TIdTCPRelay& Relay;
        TIdTCPConnection* Connection = nullptr;
        TIdBytes Pending;
        bool Writing = false;  // Pending (or Pipe) is being written
        bool Assigned = false; // the side holds the connection's descriptor
#ifdef _WIN32
        asio::ip::tcp::socket Socket;
        bool Reading = false;  // an overlapped read into Buffer is in flight
        std::unique_ptr<std::uint8_t[]> Buffer; // what overlapped reads go into, made at the first
#else
        platform::TSocket Handle = platform::InvalidSocket;
        // What the loop has reported and a read has not yet used up: bytes (or
        // the end) to read; the peer's end of stream behind them; a failure.
        bool Readable = false;
        bool PeerEnded = false;
        bool Failed = false;
        // Writing: the bytes are with the loop's ring, which reports their end
        // by Sent (not the socket's room).
        bool SendingOnRing = false;
        // The connect under way is the loop's ring's, which reports its end
        // by Connected (not the socket's writability).
        bool ConnectingOnRing = false;
        std::unique_ptr<TIdRelayPipe> Pipe; // bytes for the socket it has not taken yet
#endif
    };
    // One way bytes go: chosen once, and everything a direction does is
    // done with it, its end of stream in one place.
    struct TDirection {
        TSide& From;
        TSide& To;
        const bool FromClient;
    };
    enum TState { stStarting, stConnecting, stRelaying, stEnded };

    // The side takes AHandle, and the loop watches it. Raises. AIPv6: the
    // socket is of the IPv6 family (Windows hands it to Asio in its own).
    // AConnectTo: the socket is to be connected there; a loop on its ring
    // may take the connect with the watch (BeginConnect then starts none).
    void Assign(TSide& ASide, platform::TSocket AHandle, bool AIPv6 = false,
                const platform::TSocketAddress* AConnectTo = nullptr);
    // Closes the side's socket, which the connection has forgotten.
    static void Release(TSide& ASide);
    // The loop has reported ASide's socket (Linux).
    void SideReady(TSide& ASide, std::uint32_t AEvents);
    // The loop's ring has sent what ASide's socket was handed (Linux).
    void SideSent(TSide& ASide, int AError);
    // The loop's ring has made ASide's connect, or failed it (Linux).
    void SideConnected(TSide& ASide, int AError);
    // Where the pending limit comes into sight (Linux).
    bool NearPendingLimit() const;

    // Connecting.
    // ATarget: the mapped target AHost was taken from; its address serves
    // unless a handler named another host.
    void Resolve(const std::string& AHost, const TIdMappedTarget& ATarget);
    // Connects to the first of AAddresses that answers (TIdConnectAttempts).
    void ConnectTo(TIdAddresses AAddresses);
    void ConnectTo(const platform::TSocketAddress& AAddress);
    void TryNextAddress();
    // The attempt under way failed: the next address, on a later turn of the
    // loop, or the connect fails.
    void AttemptFailed(std::exception_ptr AFailure);
    // Opens the outbound socket in AAddress's family and starts its connect:
    // every outbound connect goes through here. True when the connection was
    // made at once. Raises.
    bool ConnectOne(const platform::TSocketAddress& AAddress);
    bool BeginConnect(platform::TSocket ASocket, const platform::TSocketAddress& AAddress);
    void ConnectEnded(std::uint32_t AEvents);
    void Connected();
    void ConnectFailed(std::exception_ptr AFailure, bool AConnecting);
    // Relaying, by the system's own means.
    void StartRelaying();
    void Pump(TDirection& ADir);
    void Splice(TDirection& ADir);
    bool DrainPipe(TDirection& ADir, std::unique_ptr<TIdRelayPipe>& APipe);
    // ADir's receiver can take more of what it holds for it.
    void Flush(TDirection& ADir);
    // AEndFollows: the sender's end of stream is passed on right after this
    // block, so the block may wait for it and leave in the same segment.
    // AAll: the block is all the sender had; on a loop's ring it then goes
    // with the turn's other work, and false is returned with the receiver
    // writing until the ring reports it sent.
    bool Forward(TDirection& ADir, const std::uint8_t* ABlock, std::size_t ASize, bool AEndFollows = false,
                 bool AAll = false);
    // Relaying, the same everywhere.
#ifdef _WIN32
    bool Received(TDirection& ADir, const asio::error_code& AError);
#endif
    void Passed();
    // Linux: after Forward has handed on a block from AData.
    void BlockPassed(TIdBytes& AData);
    // Counts ASize bytes read from ADir's sender, in this loop's own slot.
    void Count(const TDirection& ADir, std::size_t ASize) {
        FServer.Traffic().AddOwn(FLoopIndex, ADir.FromClient ? ctBytesIn : ctBytesOut, ASize);
    }
    void EndOfStream(TDirection& ADir);
    bool NotifyData(TDirection& ADir);
#ifdef _WIN32
    void WritePending(TDirection& ADir);
#endif
    void PumpLater(TDirection& ADir);
    void Taken(TDirection& ADir);
    void Progress();
    void Watch();
    void Unwatch();
    // Ending.
    void Fail(std::exception_ptr AFailure) { Finish(AFailure); }
    void Finish(std::exception_ptr AFailure);
    // The orderly end, the usual one: no exception is thrown to report it.
    void FinishGracefully();
    // Reports AFailure, or else a failure of the disconnect handler.
    void End(const std::exception* AFailure);
    void CloseSide(TSide& ASide, bool AOrderly);
    void EndPending() { FServer.EndPending(FContext); }

    TIdEventServing& FServing;
    TIdMappedPortTCP& FServer;
    const std::size_t FLoopIndex;
    TIdEventLoop& FLoop;
    std::unique_ptr<TIdContext> FContextOwner; // released when the connection ends
    TIdMappedPortContext& FContext;            // valid while FState != stEnded
    TSide FClient, FOutbound;
    TDirection FUp{FClient, FOutbound, true}, FDown{FOutbound, FClient, false};
    TIdDeadlineSweep* FSweep = nullptr; // the loop's, from Start on
    TIdDeadlineSweep::TEntry FSweepEntry;
    bool FWatched = false;
    TClock::time_point FConnectDeadline;
    TIdConnectAttempts FAttempts;
    TState FState = stStarting;
    std::atomic<bool> FEnded{false}; // FState is stEnded, for the lookup threads
    bool FOutboundDisconnected = false;
    unsigned FBlocksPassed = 0; // counted up to the first that makes a conversation
    const bool FObservesData = FServer.ObservesData();
    // Bytes no handler sees go from socket to socket through a pipe where the
    // system can; false once it refused, and bytes are copied instead.
    bool FSplice = false;
    TClock::time_point FLastActivity = TClock::now();
};
