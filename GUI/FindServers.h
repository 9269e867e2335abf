#pragma once
// Module GUI.FindServers: finding the services on the local network.
//
// One datagram holding "Tarvole" goes to UDP port 8703 of the limited
// broadcast address and of the broadcast address of each IPv4 interface that
// is up, so that a network without a default route, where the limited
// broadcast has no way out, is searched too. Every service that hears it
// answers with its computer name in 7-bit ASCII. Answers are collected while
// less than 500 ms have passed since the datagram went out; the wait for one
// answer is up to 500 ms, so discovery takes from 500 ms to about one
// second, and later answers are lost. The calling thread blocks meanwhile
// (the connect dialog runs it on a thread of its own).

#include <string>
#include <vector>

#include <QStringList>

// The most names a host list takes from searches: far above the services of
// any real network, so that a flood of answers can fill neither the memory
// nor the list.
constexpr int MaxFoundServers = 1000;

// A service that answered: its computer name as it answered (a Windows
// computer sends the first 15 characters of a longer name) and the IPv4
// address its answer came from ("192.168.1.20").
struct TFoundServer {
  QString Name;
  std::string Address;
};

// Searches, and gives the services that answered with a name that is not
// empty and not in Known, in the order their answers came, each name once
// (names compared without regard to case; a name's first answer gives its
// address), so many that Known and they together hold at most
// MaxFoundServers names. A byte outside 7-bit ASCII, or
// a control character, reads as "?". Raises EOSError ("Cannot find
// services: <reason>") when the datagram could be sent to none of the
// broadcast addresses (no network, broadcast refused).
std::vector<TFoundServer> FindServers(const QStringList &Known);
