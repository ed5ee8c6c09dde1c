// Views into a server's store of effect records, each taken under the
// server's lock, and the record a test puts there itself. Free of the test
// framework: the fuzz target and the benchmarks use them as well.
#pragma once

#include "QV_FF.h"

#include <functional>
#include <string>
#include <vector>

// How many records the store holds.
UINT32 RecordCount(FFServer* pServer);

// Whether a record has the handle; with pRec and pvBlock, copies of it and of
// its block.
bool FindRecord(FFServer* pServer, DWORD dwHandle, EFFECT_RECORD* pRec = NULL, std::vector<BYTE>* pvBlock = NULL);

// Every record in store order, each as its bytes followed by its block's.
std::vector<std::vector<BYTE>> StoreImage(FFServer* pServer);

// Changes the record with the handle in place, as the pass would.
void EditRecord(FFServer* pServer, DWORD dwHandle, const std::function<void(EFFECT_RECORD*)>& fnEdit);

// The handles of the store, in ascending order.
std::vector<DWORD> Handles(FFServer* pServer);

// A copy of rec with its own heap copy of the block, at the end of the store
// (the server frees both); answers the stored record, NULL when out of memory.
EFFECT_RECORD* AddRecord(FFServer* pServer, const EFFECT_RECORD& rec);

// The store looked at without changing it: a sound ring of cNodes nodes,
// unique handles from 1, a block exactly when a size, known play states.
// Answers the record count, or -1 with the reason.
int CheckStore(FFServer* pServer, std::string* pstrWhy);
