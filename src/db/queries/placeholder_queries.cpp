// placeholder until the queries unit lands
