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

#include <asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>

class TIdRelayPipe;

class TIdTCPRelay : public std::enable_shared_from_this<TIdTCPRelay> {
public:
    using TClock = std::chrono::steady_clock;

    // AClient holds the descriptor the context's connection has adopted.
    TIdTCPRelay(TIdEventServing& AServing, std::size_t ALoop, std::unique_ptr<TIdContext> AContext,
                asio::ip::tcp::socket&& AClient);
    ~TIdTCPRelay();

    asio::io_context& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    std::list<std::shared_ptr<TIdTCPRelay>>::iterator Entry; // in the serving's set, under its lock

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
    struct TSide {
        explicit TSide(asio::io_context& ALoop);
        explicit TSide(asio::ip::tcp::socket&& ASocket);
        ~TSide();
        asio::ip::tcp::socket Socket;
        TIdTCPConnection* Connection = nullptr;
        TIdBytes Pending;
        bool Writing = false;  // Pending (or Pipe) is being written
        bool Assigned = false; // Socket holds the connection's descriptor
        bool Reading = false;  // an overlapped read into Buffer is in flight (Windows)
        std::unique_ptr<std::uint8_t[]> Buffer; // what overlapped reads go into, made at the first (Windows)
        std::array<std::uint8_t, 512> Small;    // what a receive waits with (Linux)
        std::unique_ptr<TIdRelayPipe> Pipe;     // bytes for Socket it has not taken yet (Linux)
    };
    // One way bytes go: chosen once, and everything a direction does is
    // done with it, its end of stream in one place.
    struct TDirection {
        TSide& From;
        TSide& To;
        const bool FromClient;
    };
    enum TState { stStarting, stConnecting, stRelaying, stEnded };

    static void Assign(TSide& ASide, platform::TSocket AHandle, bool AIPv6 = false);

    // Connecting.
    void Resolve(const std::string& AHost);
    // Connects to the first of AAddresses that answers (TIdConnectAttempts).
    void ConnectTo(TIdAddresses AAddresses);
    void TryNextAddress();
    // The attempt under way failed: the next address, or the connect fails.
    void AttemptFailed(std::exception_ptr AFailure);
    void BeginConnect(platform::TSocket ASocket, const platform::TSocketAddress& AAddress);
    void Connected();
    void ConnectFailed(std::exception_ptr AFailure, bool AConnecting);
    // Relaying, by the system's own means.
    void StartRelaying();
    void Pump(TDirection& ADir);
    void Receive(TDirection& ADir);
    void Splice(TDirection& ADir);
    bool DrainPipe(TDirection& ADir, std::unique_ptr<TIdRelayPipe>& APipe);
    bool Forward(TDirection& ADir, const std::uint8_t* ABlock, std::size_t ASize);
    // Relaying, the same everywhere.
    bool Received(TDirection& ADir, const asio::error_code& AError);
    void Passed();
    // Counts ASize bytes read from ADir's sender, in this loop's own slot.
    void Count(const TDirection& ADir, std::size_t ASize) {
        FServer.Traffic().AddOwn(FLoopIndex, ADir.FromClient ? ctBytesIn : ctBytesOut, ASize);
    }
    void EndOfStream(TDirection& ADir);
    bool NotifyData(TDirection& ADir);
    void WritePending(TDirection& ADir);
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
    asio::io_context& FLoop;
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
