set names 'utf8'
-- UseDatabase, twice
-- existence, with a quote in the names
-- drops
drop index i0x on main_table
drop table t1
-- list and count
select count(*) from main_table
-- builder: temporary table with columns and a select
create temporary table tmp_1 (a int8, b int16, c int32, d int64, e int, f datetime, g varchar(255), h datetime) select x.a, count(*) from main_table x left join pageitemnum p on p.itemnum = x.page inner join hostitemnum h on h.itemnum = x.host where x.a > 1 and x.b < 2 group by x.a order by x.a desc
-- builder: create without columns; a left join on an empty from list
create table plain
insert into target select * from source s on s.k = 1
-- builder: an index on a temporary table
create temporary table tmp_2 (k int64)
create index tmp_2_k_and_a_rather_long_piece on tmp_2 (k, k2)
-- builder: an index on another table
create index mt_page on main_table (page)
-- builder: auto-increment
create table numbered (id int auto_increment, v int)
-- commit, and the end of the connection with a temporary table
-- integer types: int8 int32 int64
