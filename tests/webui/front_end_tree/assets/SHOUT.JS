shout
