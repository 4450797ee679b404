#pragma once
// The database layer in one include: PostgreSQL access over libpq.
// Connections (db/Connection.h), statements with `:name` placeholders
// (db/SqlText.h, db/Params.h), typed results (db/Result.h), transactions
// (db/Transaction.h), prepared statements (db/PreparedStatement.h), insert
// buffers (db/InsertBuffer.h), COPY (db/CopyIn.h) and the errors
// (db/DbError.h).

#include "db/Connection.h"
#include "db/ConnectionParams.h"
#include "db/CopyIn.h"
#include "db/DbError.h"
#include "db/InsertBuffer.h"
#include "db/Params.h"
#include "db/PreparedStatement.h"
#include "db/Result.h"
#include "db/SqlText.h"
#include "db/TimeText.h"
#include "db/Transaction.h"
