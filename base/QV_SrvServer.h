// Server thread that keeps a list of client thread objects, oldest first. It
// never starts or stops a client: it reads their states and deletes them, and
// a client's destructor stops that client's worker.
#pragma once

#include "QV_SrvThread.h"

class CQV_SrvServer : public CQV_SrvThread {
public:
    CQV_SrvServer(CQV_DayLog* pNormalLog, CQV_DayLog* pErrorLog);
    // Deletes every client, then stops and joins the server's own worker.
    ~CQV_SrvServer() override;

    bool IsPauseSupported() override;
    UINT32 GetClientCount() override;
    // The client at nPosition (0 the oldest), still owned by the list; a
    // position out of range answers NULL and sets SRVSTATE_ERROR_STOPPING.
    CQV_SrvThread* GetClient(UINT32 nPosition) override;
    // The reaping pass, ReapClients.
    void Maintain() override;

    // Appends pClient, which the list then owns; NULL does nothing. When no
    // node can be allocated the state becomes SRVSTATE_ERROR_STOPPING and the
    // client stays the caller's (neither queued nor deleted).
    void AddClient(CQV_SrvThread* pClient);
    // Removes the oldest client and hands it to the caller; NULL when empty.
    CQV_SrvThread* PopClient();
    void DeleteAllClients();
    // Deletes every client found in SRVSTATE_STOPPED or SRVSTATE_ERROR_STOPPED
    // and keeps the others in their order.
    void ReapClients();

protected:
    QUEUE m_clientQueue;
};
