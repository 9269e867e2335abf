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

#include <QStringList>

// Appends to Items the name of each answering service that is not empty and
// not yet in Items, compared without regard to case; entries already there
// stay, and the list is never cleared. A byte outside 7-bit ASCII, or a
// control character, reads as "?". Raises EOSError ("Cannot find services:
// <reason>") when the datagram could be sent to none of the broadcast
// addresses (no network, broadcast refused); Items is then unchanged.
void FindServers(QStringList &Items);
