// Terminal sink.
