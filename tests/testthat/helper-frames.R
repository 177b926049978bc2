# A frame of a Julia table, and the plain R data frame of the same values.
mixed_table <- function() {
  n <- 60
  x <- (seq_len(n) * 37) %% 23 + 0.5
  g <- rep(c(1L, 2L, 3L), length.out = n)
  m <- ifelse(seq_len(n) %% 7 == 0, NA, x / 2)
  flag <- seq_len(n) %% 2 == 0
  name <- rep(c("alpha", "beta", NA, "delta"), length.out = n)
  ref <- rt_table(list(x = rt_array("Float64", n, x), g = rt_array("Int32", n, g),
                       m = rt_array("Union{Missing, Float64}", n, m),
                       flag = rt_array("Bool", n, flag), k = rt_array("Int64", n, seq_len(n)),
                       name = rt_strings(name)))
  list(ref = ref, plain = data.frame(x = x, g = g, m = m, flag = flag, k = as.double(seq_len(n)),
                                     name = name, stringsAsFactors = FALSE))
}
