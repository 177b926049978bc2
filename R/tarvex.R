# The R functions users call. Each checks its arguments, then calls one of
# the package's .Call routines.

tarvex_setup <- function() {
  bound <- tryCatch(.Call(C_tarvex_init_runtime), error = function(e) e)
  if (!inherits(bound, "error")) return(invisible(TRUE))
  # Only a running Julia without the support module, or with one of another
  # contract version, gets the shipped one loaded, through that runtime
  # itself: nothing here ever starts a Julia.
  if (!grepl("TarvexSupport", conditionMessage(bound), fixed = TRUE)) {
    stop(conditionMessage(bound), call. = FALSE)
  }
  module <- system.file("julia", "TarvexSupport.jl", package = "tarvex")
  .Call(C_tarvex_load_module, module)
  again <- tryCatch(.Call(C_tarvex_init_runtime), error = function(e) e)
  if (inherits(again, "error")) {
    why <- sub(" Load the one shipped with tarvex: tarvex_setup() does.", "",
               sub("^tarvex: ", "", conditionMessage(again)), fixed = TRUE)
    stop("tarvex: tarvex_setup() loaded the TarvexSupport shipped with tarvex (", module,
         "), and the bind still failed: ", why, " Reinstall tarvex, so that its library ",
         "and its TarvexSupport.jl come from one build.", call. = FALSE)
  }
  invisible(TRUE)
}

tarvex_shutdown <- function() {
  .Call(C_tarvex_shutdown)
  invisible(NULL)
}

# Names are made what names<- called from the caller would make them;
# every argument is checked by the routine, before anything is pinned, so
# that creating a view costs about what the routine costs.
tarvex <- function(x, writeable = FALSE, names = NULL, dimnames = NULL,
                   int64 = c("double", "integer64")) {
  .Call(C_tarvex, x, writeable,
        if (missing(names)) NULL else names_as_set(names, parent.frame()),
        dimnames, if (missing(int64)) NULL else wants_integer64(int64))
}

# The names that names<- called from env sets: what as.character() gives
# there for atomic vectors that are not plain character already. Anything
# else is left to the routine to refuse.
names_as_set <- function(names, env) {
  if (is.null(names) || !is.atomic(names) ||
      (is.character(names) && is.null(attributes(names)))) {
    return(names)
  }
  eval(call("as.character", names), env)
}

wants_integer64 <- function(int64) {
  choice <- if (is.character(int64) && length(int64) == 1L && !is.na(int64)) {
    pmatch(int64, c("double", "integer64"))
  }
  if (identical(int64, c("double", "integer64"))) choice <- 1L
  if (length(choice) != 1L || is.na(choice)) {
    stop("tarvex: 'int64' must be \"double\" or \"integer64\"", call. = FALSE)
  }
  if (choice == 1L) return(FALSE)
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop("tarvex: int64 = \"integer64\" needs the bit64 package, which is not installed; ",
         "install it with install.packages(\"bit64\")", call. = FALSE)
  }
  TRUE
}

tarvex_frame <- function(x, writeable = FALSE, int64 = c("double", "integer64"),
                         others = c("error", "copy", "drop")) {
  .Call(C_tarvex_frame, x, writeable, if (missing(int64)) NULL else wants_integer64(int64),
        if (missing(others)) NULL else others_code(others))
}

# What tarvex_frame() does with a column R has no type for, as the routine
# numbers it: 0 refuses the table, 1 copies string(x), 2 drops the column.
others_code <- function(others) {
  choice <- if (is.character(others) && length(others) == 1L && !is.na(others)) {
    pmatch(others, c("error", "copy", "drop"))
  }
  if (identical(others, c("error", "copy", "drop"))) choice <- 1L
  if (length(choice) != 1L || is.na(choice)) {
    stop("tarvex: 'others' must be \"error\", \"copy\" or \"drop\"", call. = FALSE)
  }
  choice - 1L
}

# The routine tells a data frame from a view, and says when a view's private
# copy is dropped.
tarvex_release <- function(x) invisible(.Call(C_tarvex_release_object, x))

is_tarvex <- function(x) .Call(C_is_tarvex, x)

tarvex_info <- function(x) {
  if (is.data.frame(x)) return(frame_info(x))
  .Call(C_tarvex_info, x)
}

# Read in C: R code that walks the columns (vapply, lapply, df[views])
# would make every column shared, and a writeable frame's df$a[i] <- v
# would then change a copy.
frame_info <- function(df) {
  info <- .Call(C_tarvex_frame_info, df)
  data.frame(column = names(df), kind = info[[1L]], type = info[[2L]], released = info[[3L]],
             materialized = info[[4L]], stringsAsFactors = FALSE)
}

tarvex_gc_pressure <- function() .Call(C_tarvex_gc_pressure)

tarvex_set_gc_threshold <- function(bytes) {
  if (!is.numeric(bytes) || length(bytes) != 1L || is.na(bytes) ||
      bytes < 0 || (bytes >= 2^64 && bytes != Inf)) {
    stop("tarvex: 'bytes' must be a single number from 0 to below 2^64, or Inf",
         call. = FALSE)
  }
  old <- .Call(C_tarvex_gc_pressure)$threshold
  .Call(C_tarvex_set_gc_threshold, as.double(bytes))
  invisible(old)
}

tarvex_set <- function(x, i, value) {
  i <- if (missing(i)) seq_len(length(x)) else reraise(write_positions(x, i))
  value <- switch(typeof(x),
    integer = as.integer(value),
    complex = as.complex(value),
    raw = as.raw(value),
    character = value,
    if (inherits(x, "integer64")) unclass(bit64::as.integer64(value)) else as.double(value)
  )
  .Call(C_tarvex_set, x, i, value)
  invisible(x)
}

# R's own refusals, raised as tarvex's.
reraise <- function(expr) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    stop(if (startsWith(msg, "tarvex:")) msg else paste("tarvex:", msg), call. = FALSE)
  })
}

# The 1-based positions that i names in x, as `[<-` reads i: positive
# positions go to the routine as they are (it checks them), the rest are
# turned into positions here.
write_positions <- function(x, i) {
  d <- dim(x)
  if (is.matrix(i) && (is.numeric(i) || is.character(i)) && length(d) == ncol(i)) {
    return(array_positions(i, d, dimnames(x)))
  }
  if (is.factor(i)) i <- as.integer(i)
  if (is.numeric(i) && !is.object(i)) {
    i <- as.vector(i)
    # one pass without allocating, for the common case of positions
    if (length(i) && suppressWarnings(min(i, na.rm = TRUE)) < 0) i <- seq_len(length(x))[i]
    return(i)
  }
  if (is.logical(i)) {
    if (length(i) > length(x)) {
      stop("tarvex: the logical index is longer than the view; a view cannot grow",
           call. = FALSE)
    }
    if (length(i) == 0L) return(integer())
    # an NA selects an NA position, which the routine treats as `[<-` does
    i <- rep_len(as.vector(i), length(x))
    pos <- which(i | is.na(i))
    pos[is.na(i[pos])] <- NA_integer_
    return(pos)
  }
  if (is.character(i)) {
    pos <- match(i, names(x), incomparables = c("", NA))
    if (anyNA(pos)) {
      stop("tarvex: the view has no element named ", encodeString(i[is.na(pos)][1], quote = '"'),
           "; a view cannot grow", call. = FALSE)
    }
    return(pos)
  }
  stop("tarvex: 'i' must be positions, a logical vector, names, or a matrix of ",
       "array indices", call. = FALSE)
}

# The positions of the rows of an index matrix, one column per dimension,
# numeric or matched against the dimnames. As R reads a row: up to its
# first NA (an NA position), 0 (no element), negative or too large index
# (an error).
array_positions <- function(i, d, dn) {
  if (is.character(i)) {
    named <- i
    i <- vapply(seq_along(d), function(j) as.double(match(named[, j], dn[[j]], incomparables = "")),
                numeric(nrow(named)))
    dim(i) <- dim(named)
    if (any(is.na(i) & !is.na(named))) {
      stop("tarvex: the index matrix names rows or columns the array does not have; a view ",
           "cannot grow", call. = FALSE)
    }
  }
  i <- trunc(i)
  pos <- drop(1 + (i - 1) %*% cumprod(c(1, d[-length(d)])))
  stops <- is.na(i) | i <= 0 | i > rep(d, each = nrow(i))
  rows <- which(rowSums(stops) > 0)
  if (length(rows) == 0L) return(pos)
  first <- i[cbind(rows, max.col(stops[rows, , drop = FALSE], ties.method = "first"))]
  if (any(first < 0, na.rm = TRUE)) {
    stop("tarvex: negative values are not allowed in a matrix subscript", call. = FALSE)
  }
  if (any(first > 0, na.rm = TRUE)) {
    stop("tarvex: an index lies outside the array's dimensions; a view cannot grow",
         call. = FALSE)
  }
  pos[rows[is.na(first)]] <- NA
  none <- rows[!is.na(first)]                       # rows whose first stop is 0
  if (length(none)) pos <- pos[-none]
  pos
}

tarvex_share <- function(x, name = NULL) {
  if (is.data.frame(x)) return(share_frame(x, name))
  if (is.null(x) || !is.atomic(x) ||
      !typeof(x) %in% c("double", "integer", "logical", "complex", "raw")) {
    stop("tarvex: only double, integer, logical, complex and raw vectors, matrices and ",
         "arrays can be shared", call. = FALSE)
  }
  check_classless(x, "x", "x")
  check_share_name(name)
  shared_object(.Call(C_tarvex_share, x, name, !uses_juliacall()))
}

# One rule for classed vectors, alone and as columns: what a class means
# (a factor's levels, a Date's origin) does not reach Julia, so the vector
# is refused and unclass() shares what it stores; a view of any class is
# the Julia array it views. (A data frame's factor columns go as their
# labels, as character columns do: they are text.)
check_classless <- function(x, what, expr) {
  if (!is.object(x) || inherits(x, "AsIs") || is_tarvex(x)) return(invisible())
  stored <- if (is.factor(x)) "its codes" else "the numbers it stores"
  stop("tarvex: ", what, " is of class ", paste(class(x), collapse = "/"),
       "; tarvex_share() shares vectors without a class: unclass(", expr, ") shares ",
       stored, call. = FALSE)
}

check_share_name <- function(name) {
  if (!is.null(name) && !is_julia_name(name)) {
    stop("tarvex: 'name' must be a Julia identifier, such as \"x\" or \"my_data\"",
         call. = FALSE)
  }
}

uses_juliacall <- function() "JuliaCall" %in% loadedNamespaces()

# What R gets for a share, list(id, handle): without JuliaCall the handle;
# with it JuliaCall's own reference, which holds the object from now on.
shared_object <- function(got) {
  if (!uses_juliacall()) return(got[[2L]])
  on.exit(.Call(C_tarvex_unroot, got[[1L]]))
  JuliaCall::julia_eval(sprintf("Main.TarvexSupport.shared(UInt64(%.0f))", got[[1L]]),
                        need_return = "Julia")
}

# A NamedTuple for Julia: the numeric, logical, complex and raw columns
# shared, the character and factor columns copied as strings (a factor's
# labels). The columns' own shares are only held until the table holds them.
share_frame <- function(x, name) {
  check_share_name(name)
  cols <- unclass(x)
  if (anyDuplicated(names(cols)) || any(names(cols) %in% c("", NA))) {
    stop("tarvex: the columns of a data frame shared with Julia need names, each its own; ",
         "names(df) <- make.names(names(df), unique = TRUE) gives them such names",
         call. = FALSE)
  }
  text <- vapply(cols, function(col) is.character(col) || is.factor(col), NA)
  for (j in which(!text)) check_share_column(cols[[j]], names(cols)[j])
  ids <- numeric(length(cols))
  on.exit(for (id in ids[ids > 0]) .Call(C_tarvex_unroot, id))
  for (j in which(!text)) ids[j] <- .Call(C_tarvex_share, cols[[j]], NULL, FALSE)[[1L]]
  strings <- lapply(seq_along(cols), function(j) {
    if (text[[j]]) as.character(cols[[j]])
  })
  shared_object(.Call(C_tarvex_share_table, ids, strings, names(cols), nrow(x), name,
                      !uses_juliacall()))
}

check_share_column <- function(col, name) {
  if (is_tarvex(col)) return(invisible())
  if (is.object(col) && !inherits(col, "AsIs") || is.null(col) || !is.atomic(col) ||
      !typeof(col) %in% c("double", "integer", "logical", "complex", "raw") ||
      !is.null(dim(col))) {
    stop("tarvex: column ", name, " is ", describe_column(col), ": tarvex shares numeric, ",
         "logical, complex and raw columns and copies character and factor ones",
         column_way_out(col, name), call. = FALSE)
  }
}

column_way_out <- function(col, name) {
  ref <- paste0("df$", if (make.names(name) == name) name else paste0("`", name, "`"))
  if (is.object(col) && !inherits(col, "AsIs") && is.atomic(col) && !is.null(col)) {
    return(paste0("; ", ref, " <- unclass(", ref, ") shares what it stores"))
  }
  if (!is.null(dim(col)) && is.atomic(col)) {
    return(paste0("; tarvex_share(", ref, ") shares it on its own"))
  }
  if (is.list(col)) return("; share its elements on their own")
  ""
}

describe_column <- function(col) {
  if (is.object(col)) return(paste0("of class ", paste(class(col), collapse = "/")))
  if (!is.null(dim(col))) return("a matrix")
  paste("of type", typeof(col))
}

is_julia_name <- function(name) {
  keywords <- c("baremodule", "begin", "break", "catch", "const", "continue", "do", "else",
                "elseif", "end", "export", "false", "finally", "for", "function", "global",
                "if", "import", "let", "local", "macro", "module", "quote", "return",
                "struct", "true", "try", "using", "while")
  is.character(name) && length(name) == 1L && !is.na(name) && nchar(name) < 128L &&
    grepl("^[A-Za-z_][A-Za-z0-9_!]*$", name) && !name %in% keywords
}

tarvex_shares <- function() {
  s <- .Call(C_tarvex_shares)
  data.frame(s, stringsAsFactors = FALSE)
}

# The binding's state, for bug reports: "unbound", "bound", "partly bound"
# (a bind stopped with an error), "stale" (TarvexSupport loaded again since
# the bind; the next call checks it again) or "forked child", with what it
# is made of.
binding_state <- function() .Call(C_tarvex_binding_state)
