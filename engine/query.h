// engine/query.h: everything a query reads, in one include:
//   engine/query_view.h     the view: global ids over every published volume
//   engine/entry_info.h     an entry's size, path and row data
//   engine/scope.h          a request's scope and the test against it
//   engine/query_plan.h     the per-volume plan: path keys, layer orders,
//                           the entry order (compare_entries)
//   engine/volume_cursor.h  a walk of one volume in one sort order
#pragma once

#include "engine/entry_info.h"
#include "engine/query_plan.h"
#include "engine/query_view.h"
#include "engine/scope.h"
#include "engine/volume_cursor.h"
