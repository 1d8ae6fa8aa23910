namespace skerry::collector {}
