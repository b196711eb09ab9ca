// script of the simulated daemon
