#pragma once
// The numbers of the Windows service control manager: access rights, states,
// control codes, service types. The service program reports and handles them,
// the service control component asks for them; on Linux both map them onto
// systemd, so they are the one vocabulary of services on every system.

#include <cstdint>

namespace scm {
inline constexpr std::uint32_t ManagerConnect = 0x0001;
inline constexpr std::uint32_t ManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t ServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t ServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t ServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t ServiceStart = 0x0010;
inline constexpr std::uint32_t ServiceStop = 0x0020;
inline constexpr std::uint32_t ServiceAllAccess = 0xF01FF;

inline constexpr std::uint32_t Stopped = 1, StartPending = 2, StopPending = 3, Running = 4,
                               ContinuePending = 5, PausePending = 6, Paused = 7;
inline constexpr std::uint32_t ControlStop = 1, ControlPause = 2, ControlContinue = 3, ControlInterrogate = 4,
                               ControlShutdown = 5, ControlParamChange = 6;
inline constexpr std::uint32_t OwnProcess = 0x10, InteractiveProcess = 0x100;
inline constexpr std::uint32_t AutoStart = 2, ErrorNormal = 1;
inline constexpr std::uint32_t ErrorMoreData = 234;
} // namespace scm
